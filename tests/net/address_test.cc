#include "net/address.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AddressTest, BuildsSentAndShownForms) {
  static const struct {
    std::string_view id, secret;
    bool valid;
    std::string_view url, shown;
  } kCases[] = {
      {"c1", "s1", true, "https://h/t?corpid=c1&corpsecret=s1",
       "https://h/t?corpid=c1&corpsecret=******"},
      // Inserted unchanged: an ampersand adds a query member.
      {"a&b=c", "x/y?#%", true, "https://h/t?corpid=a&b=c&corpsecret=x/y?#%",
       "https://h/t?corpid=a&b=c&corpsecret=******"},
      // A space and bytes >= 0x80 cannot stand in a request line.
      {"a b\xe4\xb8\xad", "s", true,
       "https://h/t?corpid=a%20b%E4%B8%AD&corpsecret=s",
       "https://h/t?corpid=a%20b%E4%B8%AD&corpsecret=******"},
      // Control bytes make the address unusable; the secret stays masked.
      {"c", "s\n", false, "https://h/t?corpid=c&corpsecret=s\n",
       "https://h/t?corpid=c&corpsecret=******"},
      {"c\x7f", "s", false, "https://h/t?corpid=c\x7f&corpsecret=s",
       "https://h/t?corpid=c\x7f&corpsecret=******"},
      // Nothing to hide in an empty value.
      {"c", "", true, "https://h/t?corpid=c&corpsecret=",
       "https://h/t?corpid=c&corpsecret="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.id)));
    Address a;
    a.Text("https://h/t?corpid=")
        .Value(c.id)
        .Text("&corpsecret=")
        .Value(c.secret, /*secret=*/true);
    EXPECT_EQ(a.valid(), c.valid);
    EXPECT_EQ(a.url(), c.url);
    EXPECT_EQ(a.shown(), c.shown);
  }
}

}  // namespace
}  // namespace tavrin
