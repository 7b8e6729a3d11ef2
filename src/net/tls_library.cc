#include "net/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#ifdef TAVRIN_STATIC_OPENSSL
// OpenSSL's own loaders of its error texts, which its start-up calls unless
// told not to; after that they are the only way to load the texts. Found in
// a static OpenSSL 3 (libcrypto.a, libssl.a); a shared one keeps them to
// itself.
extern "C" int ossl_err_load_crypto_strings(void);
extern "C" int ossl_err_load_SSL_strings(void);
#endif

namespace tavrin {

namespace {

void LoadErrorTexts() {
#ifdef TAVRIN_STATIC_OPENSSL
  ossl_err_load_crypto_strings();
  ossl_err_load_SSL_strings();
#else
  // They were loaded at start, unless nothing has used OpenSSL yet.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
#endif
}

void EnsureErrorTexts() {
  static const bool loaded = (LoadErrorTexts(), true);
  (void)loaded;
}

bool IsCodeDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
}

// Replaces text[begin, end) with `words`, when it starts with `numbered`
// and there are words.
void ReplaceNumbered(std::string* text, size_t begin, size_t end,
                     std::string_view numbered, const char* words) {
  if (words != nullptr && begin < text->size() &&
      text->compare(begin, numbered.size(), numbered) == 0) {
    text->replace(begin, end - begin, words);
  }
}

}  // namespace

bool StartTlsLibrary() {
#ifdef TAVRIN_STATIC_OPENSSL
  // As libcurl's start would (it reads no configuration file, as it is
  // built), but without the texts.
  return OPENSSL_init_crypto(
             OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
             nullptr) == 1 &&
         OPENSSL_init_ssl(
             OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
             nullptr) == 1;
#else
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
#endif
}

std::string WithErrorWords(std::string text) {
  // OpenSSL shows a code as "error:", 8 hex digits, ":", its library, ":",
  // a function (empty since OpenSSL 3), ":" and its reason; a library or
  // reason without a loaded text as "lib(N)" or "reason(N)". A text cut
  // short inside a field gets the field's words all the same.
  static constexpr std::string_view kError = "error:";
  static constexpr std::string_view kLib = "lib(";
  static constexpr std::string_view kReason = "reason(";
  static constexpr size_t kDigits = 8;
  const auto end_of = [&text](size_t from, char end) {
    return std::min(text.find(end, from), text.size());
  };
  for (size_t at = text.find(kError); at != std::string::npos;
       at = text.find(kError, at + 1)) {
    const size_t digits = at + kError.size();
    const size_t lib = digits + kDigits + 1;
    if (lib > text.size() || text[lib - 1] != ':' ||
        !std::all_of(text.begin() + digits, text.begin() + lib - 1,
                     IsCodeDigit)) {
      continue;
    }
    const size_t lib_end = end_of(lib, ':');
    const size_t reason = std::min(end_of(lib_end + 1, ':') + 1, text.size());
    const size_t reason_end = std::min(end_of(reason, ')') + 1, text.size());
    if (text.compare(lib, kLib.size(), kLib) != 0 &&
        text.compare(reason, kReason.size(), kReason) != 0) {
      continue;
    }
    EnsureErrorTexts();
    const unsigned long code =
        std::strtoul(text.substr(digits, kDigits).c_str(), nullptr, 16);
    // The reason first: the library's replacement moves it.
    ReplaceNumbered(&text, reason, reason_end, kReason,
                    ERR_reason_error_string(code));
    ReplaceNumbered(&text, lib, lib_end, kLib, ERR_lib_error_string(code));
  }
  return text;
}

}  // namespace tavrin
