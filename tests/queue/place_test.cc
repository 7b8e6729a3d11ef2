#include "queue/place.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// The user database's file, read as it is written: seven fields, the uid
// the third; anything else is passed over.
TEST(PlaceTest, FindPasswdEntry) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken:x:1001:1001\n"
      "short:x:1002:1002::/home/short\n"
      "nagios:x:1001:1001:Nagios,,,:/var/lib/nagios:/usr/sbin/nologin\n"
      "late:x:1001:1001::/home/late:/bin/sh\n"
      "noeol:x:1003:1003::/home/noeol:/bin/sh";
  const struct {
    uid_t uid;
    const char* name;  // nullptr: no entry
    const char* home;
  } kCases[] = {
      {0, "root", "/root"},
      {1001, "nagios", "/var/lib/nagios"},
      {1002, nullptr, ""},
      {1003, "noeol", "/home/noeol"},
      {100, nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    const std::optional<PasswdEntry> entry = FindPasswdEntry(passwd, c.uid);
    ASSERT_EQ(entry.has_value(), c.name != nullptr);
    if (entry) {
      EXPECT_EQ(entry->name, c.name);
      EXPECT_EQ(entry->home, c.home);
    }
  }
}

}  // namespace
}  // namespace tavrin
