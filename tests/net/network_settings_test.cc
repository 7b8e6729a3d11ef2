#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "common/report.h"
#include "net/network_settings.h"

namespace tavrin {
namespace {

// What a cause line mentioning the proxy address shows once its
// credentials are masked.
std::string Masked(const std::string& proxy, const std::string& cause) {
  NetworkSettings n;
  n.proxy = proxy;
  Reporter r;
  for (std::string& c : n.ProxyCredentials()) r.AddSecret(std::move(c));
  for (std::string& u : n.ProxyUser()) r.AddSecretWord(std::move(u));
  return r.Format("m", n.MaskCutProxyAddress(cause)).substr(2);
}

TEST(NetworkSettingsTest, ProxyCredentialsAreMasked) {
  static const struct {
    std::string proxy, cause, shown;
  } kCases[] = {
      {"http://u:pw@proxy:3128", "in 'http://u:pw@proxy:3128'",
       "  cause: in '******'\n"},
      // A URL parser refuses these; they must be masked all the same.
      {"http://proxyuser:wrong-p@ss@127.0.0.1:1", "bad 'proxyuser:wrong-p@ss'",
       "  cause: bad '******'\n"},
      {"http://u:p w@h:1", "syntax in u:p w", "  cause: syntax in ******\n"},
      {"u:s3cr%40t@h:1", "auth for s3cr@t failed",
       "  cause: auth for ****** failed\n"},
      // The user name is masked where it stands as a word, decoded too,
      // not inside other words: the text stays readable.
      {"http://u:longpass@h:1", "Couldn't connect to server",
       "  cause: Couldn't connect to server\n"},
      {"http://u:longpass@h:1", "user u refused, u",
       "  cause: user ****** refused, ******\n"},
      {"http://pr%78y:pw@h:1", "proxy auth as prxy or pr%78y, not prxyz",
       "  cause: proxy auth as ****** or ******, not prxyz\n"},
      {"http://proxy:3128", "Couldn't connect to proxy",
       "  cause: Couldn't connect to proxy\n"},
      // A user name without a password too: only as a word of its own.
      // The password is masked anywhere.
      {"http://to@127.0.0.1:1", "token获取错误 for /cgi-bin/gettoken, to 1",
       "  cause: token获取错误 for /cgi-bin/gettoken, ****** 1\n"},
      {"http://to:pw@h:1", "gettoken as to, pw in apwb",
       "  cause: gettoken as ******, ****** in a******b\n"},
      {"http://u:pw@[::1]:3128", "Failed to connect to ::1 port 3128",
       "  cause: Failed to connect to ::1 port 3128\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(Masked(c.proxy, c.cause), c.shown);
  }
}

// However the address is written, the credentials run from after
// "scheme://" (or the start) to the last "@": no password shows, as
// written or decoded, whole or where a message quoting the address was cut
// off inside it (libcurl cuts its messages at 255 bytes).
TEST(NetworkSettingsTest, PasswordNeverShows) {
  static const struct {
    std::string proxy;
    std::string credentials;  // as written
    std::string password;     // decoded
  } kCases[] = {
      {"http://user:pa?ss-SECRET@proxy:3128", "user:pa?ss-SECRET",
       "pa?ss-SECRET"},
      {"http://user:pa/ss-SECRET@proxy:3128", "user:pa/ss-SECRET",
       "pa/ss-SECRET"},
      {"http://user:pa#ss-SECRET@proxy:3128", "user:pa#ss-SECRET",
       "pa#ss-SECRET"},
      {"http://user:pa@ss-SECRET@proxy:3128/", "user:pa@ss-SECRET",
       "pa@ss-SECRET"},
      {"http://user:pa%3Fss%2FSECRET%40@proxy:3128", "user:pa%3Fss%2FSECRET%40",
       "pa?ss/SECRET@"},
      {"http://us%40er:pa?/#ss-SECRET@[::1]:3128", "us%40er:pa?/#ss-SECRET",
       "pa?/#ss-SECRET"},
      {"https://user:pa ss-SECRET@[fe80::1%25eth0]:3130",
       "user:pa ss-SECRET", "pa ss-SECRET"},
      {"socks5h://user:pa?ss-SECRET@proxy", "user:pa?ss-SECRET",
       "pa?ss-SECRET"},
      // No scheme: the credentials start the address, even where the
      // password holds something that looks like one.
      {"user:pa?ss-SECRET@proxy:3128", "user:pa?ss-SECRET", "pa?ss-SECRET"},
      {"user:pa://ss-SECRET@proxy:3128", "user:pa://ss-SECRET",
       "pa://ss-SECRET"},
      // A user name alone is the secret.
      {"http://TOKEN-SECRET@proxy:3128", "TOKEN-SECRET", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    const size_t begin = c.proxy.find(c.credentials);
    ASSERT_NE(begin, std::string::npos);
    const std::string head = "Unsupported proxy syntax in '";
    std::vector<std::string> causes = {
        head + c.proxy + "'",
        "credentials " + c.credentials + " refused",
        "password " + c.password + " refused",
    };
    std::string secret = c.password.empty() ? c.credentials : c.password;
    for (const std::string& cause : causes) {
      SCOPED_TRACE(cause);
      EXPECT_EQ(Masked(c.proxy, cause).find(secret), std::string::npos);
    }
    // Cut anywhere inside the credentials: what shows of the address is
    // its scheme, then the mask.
    for (size_t cut = begin + 1; cut <= begin + c.credentials.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(Masked(c.proxy, head + c.proxy.substr(0, cut)),
                "  cause: " + head + c.proxy.substr(0, begin) + "******\n");
    }
  }
}

TEST(NetworkSettingsTest, CutMaskingNeedsTheAddressToStartAWord) {
  NetworkSettings n;
  n.proxy = "u:s3cret@proxy:1";
  // The text ends in what could be the start of the address, but inside
  // a word: left alone.
  EXPECT_EQ(n.MaskCutProxyAddress("no route to menu"), "no route to menu");
  EXPECT_EQ(n.MaskCutProxyAddress("in 'u:s3"), "in '******");
  n.proxy = "http://proxy:3128";  // no credentials: nothing to mask
  EXPECT_EQ(n.MaskCutProxyAddress("in 'http://pro"), "in 'http://pro");
}

// The proxy variables as a process started by a web server sees them: the
// server turns a request's "Proxy:" header into HTTP_PROXY.
TEST(NetworkSettingsTest, ProxyFromEnvironment) {
  static const char* const kNames[] = {"HTTPS_PROXY", "https_proxy",
                                       "HTTP_PROXY", "http_proxy",
                                       "REQUEST_METHOD"};
  static const struct {
    std::map<std::string, std::string> env;
    std::string proxy;
  } kCases[] = {
      {{{"HTTP_PROXY", "http://a:1"}}, "http://a:1"},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}},
       "http://a:1"},
      {{{"http_proxy", "http://b:1"}}, "http://b:1"},
      // As a CGI program: HTTP_PROXY may be an outsider's.
      {{{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}, ""},
      {{{"HTTP_PROXY", "http://a:1"},
        {"http_proxy", "http://b:1"},
        {"REQUEST_METHOD", "POST"}},
       "http://b:1"},
      {{{"HTTPS_PROXY", "http://c:1"},
        {"HTTP_PROXY", "http://a:1"},
        {"REQUEST_METHOD", "GET"}},
       "http://c:1"},
      {{{"https_proxy", "http://d:1"}, {"REQUEST_METHOD", "GET"}},
       "http://d:1"},
      // An empty variable counts as unset, as everywhere.
      {{{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", ""}}, "http://a:1"},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : kNames) {
    const char* v = ::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const auto& c : kCases) {
    for (const char* name : kNames) ::unsetenv(name);
    std::string shown;
    for (const auto& [name, value] : c.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
      shown += name + "=" + value + " ";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(NetworkSettings::FromEnvironment().proxy, c.proxy);
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace tavrin
