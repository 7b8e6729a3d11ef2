#include "net/tls_library.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

namespace tavrin {
namespace {

// Each case runs in a process of its own (gtest_discover_tests), where
// nothing has loaded OpenSSL's error texts yet.
TEST(TlsLibraryTest, ErrorCodesGetTheirWords) {
  static const struct {
    const char* label;
    const char* text;
    const char* expected;
  } kCases[] = {
      {"a failed handshake, as libcurl describes it",
       "OpenSSL/3.0.20: error:0A00042E:lib(20)::reason(1070)",
       "OpenSSL/3.0.20: error:0A00042E:SSL routines::tlsv1 alert protocol "
       "version"},
      {"a code of the certificate library",
       "error:05800074:lib(11)::reason(116)",
       "error:05800074:x509 certificate routines::key values mismatch"},
      // OpenSSL 3's providers have no loader of their own among the public
      // functions.
      {"a code of the providers", "error:1C800064:lib(57)::reason(100)",
       "error:1C800064:Provider routines::bad decrypt"},
      {"a system error, whose reason OpenSSL words without the texts",
       "error:80000002:lib(2)::No such file or directory",
       "error:80000002:system library::No such file or directory"},
      {"two codes",
       "error:0A00042E:lib(20)::reason(1070), then "
       "error:05800074:lib(11)::reason(116)",
       "error:0A00042E:SSL routines::tlsv1 alert protocol version, then "
       "error:05800074:x509 certificate routines::key values mismatch"},
      {"a text cut short inside the reason",
       "cause: error:0A00042E:lib(20)::reason(10",
       "cause: error:0A00042E:SSL routines::tlsv1 alert protocol version"},
      {"a reason OpenSSL has no words for keeps its number",
       "error:0A0FFFFF:lib(20)::reason(1048575)",
       "error:0A0FFFFF:SSL routines::reason(1048575)"},
      {"words already",
       "error:0A00042E:SSL routines::tlsv1 alert protocol version",
       "error:0A00042E:SSL routines::tlsv1 alert protocol version"},
      {"no code: lower-case digits", "error:0a00042e:lib(20)::reason(1070)",
       "error:0a00042e:lib(20)::reason(1070)"},
      {"no code: seven digits", "error:0A0042E:lib(20)::reason(1070)",
       "error:0A0042E:lib(20)::reason(1070)"},
      {"no code at all", "Failed to connect to 127.0.0.1 port 1: lib(20)",
       "Failed to connect to 127.0.0.1 port 1: lib(20)"},
      {"an empty text", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WithErrorWords(c.text), c.expected) << c.label;
  }
}

// After the program's own start of OpenSSL, which leaves the texts unloaded
// where it can, a code that OpenSSL formats still ends with its words.
TEST(TlsLibraryTest, WordsAfterTheStart) {
  ASSERT_TRUE(StartTlsLibrary());
  char formatted[256];
  ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, 1070), formatted,
                     sizeof formatted);
  EXPECT_EQ(WithErrorWords(std::string("OpenSSL: ") + formatted),
            "OpenSSL: error:0A00042E:SSL routines::tlsv1 alert protocol "
            "version");
}

}  // namespace
}  // namespace tavrin
