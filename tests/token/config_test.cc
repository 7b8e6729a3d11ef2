/*
 * Passes made-up stat results for a directory and a name in it to UntrustedPlace and compares the
 * text it returns, where an empty string means no objection. Nothing is created on disk, so files
 * and links of other users can be tried without being root.
 */
#include "token/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

struct stat Status(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// Who could change what the configuration file says through where it lies.
TEST(ConfigTest, UntrustedPlace) {
  const uid_t me = ::geteuid();
  // Has to differ from the running user, and from root, whose link the table accepts: uid 1000 is
  // tested against 1001, and root itself against 65534.
  const uid_t other = me == 0 ? 65534 : me + 1;
  static const std::string kDirectory =
      "its directory is writable by group or others and not sticky";
  const std::string foreign_link =
      "it is a symbolic link owned by another user (uid " +
      std::to_string(other) + ")";
  const struct {
    const char* label;
    mode_t dir_mode;
    // False passes a null pointer for the name, so the directory is judged alone; the mode and uid
    // in that row then have no effect.
    bool named;
    mode_t name_mode;
    uid_t name_uid;
    std::string why;
  } kCases[] = {
      {"private directory, own file", S_IFDIR | 0755, true, S_IFREG | 0600, me,
       ""},
      {"shared sticky directory", S_IFDIR | 01777, true, S_IFREG | 0600, me,
       ""},
      {"group-writable directory", S_IFDIR | 0775, true, S_IFREG | 0600, me,
       kDirectory},
      {"world-writable directory", S_IFDIR | 0777, true, S_IFREG | 0600, 0,
       kDirectory},
      {"group-writable sticky directory", S_IFDIR | 01770, false, 0, 0, ""},
      {"own link", S_IFDIR | 0755, true, S_IFLNK | 0777, me, ""},
      {"root's link", S_IFDIR | 01777, true, S_IFLNK | 0777, 0, ""},
      {"another user's link", S_IFDIR | 01777, true, S_IFLNK | 0777, other,
       foreign_link},
      // The file's own owner is judged on the file opened, not here.
      {"another user's file", S_IFDIR | 0755, true, S_IFREG | 0600, other,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const struct stat dir = Status(c.dir_mode, 0);
    const struct stat name = Status(c.name_mode, c.name_uid);
    EXPECT_EQ(UntrustedPlace(dir, c.named ? &name : nullptr), c.why);
  }
}

}  // namespace
}  // namespace tavrin
