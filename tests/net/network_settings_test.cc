#include <gtest/gtest.h>

#include "common/report.h"
#include "net/https_client.h"

namespace tavrin {
namespace {

// What a cause line mentioning the proxy address shows once its
// credentials are masked.
std::string Masked(const std::string& proxy, const std::string& cause) {
  NetworkSettings n;
  n.proxy = proxy;
  Reporter r;
  for (std::string& c : n.ProxyCredentials()) r.AddSecret(std::move(c));
  return r.Format("m", cause).substr(2);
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
      // A lone user name is not masked on its own, so text stays readable.
      {"http://u:longpass@h:1", "Couldn't connect to server",
       "  cause: Couldn't connect to server\n"},
      {"http://proxy:3128", "Couldn't connect to proxy",
       "  cause: Couldn't connect to proxy\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(Masked(c.proxy, c.cause), c.shown);
  }
}

}  // namespace
}  // namespace tavrin
