/*
 * Checks which objects OpenPrivateDirectory and MakePrivateDirectory accept at a path, and the
 * reason they give for a refusal. Each row plants something at the same name, calls one function,
 * compares descriptor and reason, and clears the name again, once for opening and once for making.
 * Ownership by another user and a missing parent are tested after the table, as they need a
 * different setup.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tavrin {
namespace {

// What stands at the name decides: only the user's own real directory
// that nobody else may write opens, and only an empty name is made, 0700.
// Nothing at the name is no refusal to open, but a refusal to make in a
// parent that is missing.
TEST(PrivateDirTest, OpensOnlyTheUsersOwnDirectory) {
  char base_template[] = "/tmp/tavrin-private-test-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string own = base + "/own";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  // Giving a directory to another user takes root's rights, so that part is left out for an
  // ordinary user.
  const bool root = ::geteuid() == 0;
  const struct {
    const char* label;
    // Puts the row's object at the path. Wider modes are set with chmod after mkdir, because the
    // umask can strip bits from the mode given to mkdir.
    std::function<void(const std::string&)> plant;
    // An empty string differs from nullptr: the call fails, but gives no reason.
    const char* open_why;  // nullptr: it opens
    const char* make_why;
    unsigned mode = 0;  // of the directory opened by MakePrivateDirectory
  } kCases[] = {
      {"own directory", [&](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       nullptr, nullptr, 0700},
      {"readable by others",
       [&](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0755);
       },
       nullptr, nullptr, 0755},
      {"nothing", [](const std::string&) {}, "", nullptr, 0700},
      {"writable by others",
       [&](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0777);
       },
       "is writable by group or others", "is writable by group or others"},
      {"writable by group",
       [&](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "is writable by group or others", "is writable by group or others"},
      {"link to own directory",
       [&](const std::string& p) { ::symlink(own.c_str(), p.c_str()); },
       "is a symbolic link", "is a symbolic link"},
      {"dangling link",
       [&](const std::string& p) {
         ::symlink((base + "/gone").c_str(), p.c_str());
       },
       "is a symbolic link", "is a symbolic link"},
      {"file",
       [&](const std::string& p) {
         // The unnamed UniqueFd ends with the statement; what matters is the empty file left
         // behind.
         UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT, 0600));
       },
       "is not a directory", "is not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    for (const bool make : {false, true}) {
      const std::string path = base + "/d";
      c.plant(path);
      // Starting from a stale text shows that `why` is cleared on success and also when nothing
      // stands at the name.
      std::string why = "stale";
      UniqueFd fd = make ? MakePrivateDirectory(path, &why)
                         : OpenPrivateDirectory(path, &why);
      const char* expected = make ? c.make_why : c.open_why;
      EXPECT_EQ(static_cast<bool>(fd), expected == nullptr);
      EXPECT_EQ(why, expected == nullptr ? "" : expected);
      struct stat st;
      // A new directory gets 0700, while an existing one keeps its mode: the row planted with 0755
      // is still 0755 afterwards.
      if (make && fd) {
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      }
      // rmdir fails on a file or a link, and unlink then removes it. For a link this takes the
      // link and leaves `own` in place for later rows.
      if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
    }
  }
  if (root) {
    // Another user's directory, with nothing else wrong.
    const std::string path = base + "/theirs";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode stays 0700, so the owner alone can be the reason for the refusal.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(OpenPrivateDirectory(path, &why));
    EXPECT_EQ(why, "is owned by another user (uid 65534)");
    ::rmdir(path.c_str());
  }
  std::string why;
  // Only the last component is created, so a missing parent is an error.
  EXPECT_FALSE(MakePrivateDirectory(base + "/gone/d", &why));
  EXPECT_EQ(why, "cannot be created: No such file or directory");
  ::rmdir(own.c_str());
  ::rmdir(base.c_str());
}

}  // namespace
}  // namespace tavrin
