#include "net/network_settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/mask.h"
#include "net/address.h"

namespace tavrin {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string FirstSet(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// Where the credentials of a proxy address lie: from after "scheme://"
// (or from the start, when the address has no scheme) to its last "@".
// Read by hand rather than by a URL parser, so that an address the parser
// refuses (a password with an unescaped "@", "/", "?" or "#") is masked all
// the same; an "@" after the host would only widen what is masked.
struct CredentialSpan {
  size_t begin = 0;
  size_t end = 0;  // the last "@"
};

bool IsScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' ||
           ch == '-' || ch == '.';
  });
}

std::optional<CredentialSpan> FindCredentials(std::string_view proxy) {
  size_t begin = 0;
  if (size_t scheme = proxy.find("://");
      scheme != std::string_view::npos && IsScheme(proxy.substr(0, scheme))) {
    begin = scheme + 3;
  }
  const size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return CredentialSpan{begin, at};
}

// Appends to `out` the percent-decoded form of each of its texts from
// `from` on, as a transport message may show them.
void AppendDecoded(std::vector<std::string>* out, size_t from) {
  const size_t encoded = out->size();
  for (size_t i = from; i < encoded; ++i) {
    const std::string& text = (*out)[i];
    int len = 0;
    char* decoded = curl_easy_unescape(nullptr, text.c_str(),
                                       static_cast<int>(text.size()), &len);
    if (decoded != nullptr) {
      out->emplace_back(decoded, static_cast<size_t>(len));
      curl_free(decoded);
    }
  }
}

}  // namespace

NetworkSettings NetworkSettings::FromEnvironment() {
  NetworkSettings s;
  s.proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  if (s.proxy.empty()) {
    // Run as a CGI program (REQUEST_METHOD is set), HTTP_PROXY holds the
    // "Proxy:" header of whoever sent the web request: a proxy an outsider
    // chose. No header becomes the lower-case name.
    s.proxy = Getenv("REQUEST_METHOD").empty()
                  ? FirstSet("HTTP_PROXY", "http_proxy")
                  : Getenv("http_proxy");
  }
  s.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  s.ca_file = Getenv("SSL_CERT_FILE");
  s.ca_dir = Getenv("SSL_CERT_DIR");
  return s;
}

std::vector<std::string> NetworkSettings::ProxyCredentials() const {
  std::vector<std::string> out;
  const std::optional<CredentialSpan> span = FindCredentials(proxy);
  if (!span) return out;
  const std::string_view userinfo =
      std::string_view(proxy).substr(span->begin, span->end - span->begin);
  out.push_back(proxy);
  if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    out.emplace_back(userinfo);
    out.emplace_back(userinfo.substr(colon + 1));
  } else {
    // A user name alone may be a short common word ("to", "u"): masked
    // anywhere, it would spoil the words of a message. It is masked where
    // it stands as the user of an address, before its "@" (and as a word
    // of its own: ProxyUser).
    out.emplace_back(std::string(userinfo) + "@");
  }
  AppendDecoded(&out, 1);
  return out;
}

std::vector<std::string> NetworkSettings::ProxyUser() const {
  std::vector<std::string> out;
  const std::optional<CredentialSpan> span = FindCredentials(proxy);
  if (!span) return out;
  std::string_view user =
      std::string_view(proxy).substr(span->begin, span->end - span->begin);
  // Without a password the name is the whole credentials (a key, for some
  // proxies), masked where an address shows it (ProxyCredentials) and, but
  // for a name of a few letters, which hides nothing and would spoil the
  // words of a message ("Failed to connect"), as a word of its own too.
  static constexpr size_t kShortestLoneName = 4;
  const size_t colon = user.find(':');
  if (colon == std::string_view::npos && user.size() < kShortestLoneName) {
    return out;
  }
  user = user.substr(0, colon);
  if (user.empty()) return out;
  out.emplace_back(user);
  AppendDecoded(&out, 0);
  return out;
}

std::string NetworkSettings::MaskCutProxyAddress(std::string text) const {
  const std::optional<CredentialSpan> span = FindCredentials(proxy);
  if (!span) return text;
  // The longest end of the text that is a beginning of the address
  // reaching into its credentials (where they are whole, masking the
  // whole credentials finds them). It must start a word: a quote, a space
  // or nothing before it, as where a message quotes the address.
  const std::string_view address = proxy;
  for (size_t k = std::min(span->end, text.size()); k > span->begin; --k) {
    const size_t at = text.size() - k;
    if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) {
      continue;
    }
    if (std::string_view(text).substr(at) == address.substr(0, k)) {
      text.replace(at + span->begin, k - span->begin, kSecretMask);
      break;
    }
  }
  return text;
}

}  // namespace tavrin
