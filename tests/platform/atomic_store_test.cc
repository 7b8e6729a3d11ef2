#include "platform/atomic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace tavrin {
namespace {

// The names in `dir_path`, but "." and "..".
std::vector<std::string> Names(const std::string& dir_path) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir_path.c_str());
  if (listing == nullptr) return names;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

std::string Content(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  if (fd) ReadAll(fd.get(), &text);
  return text;
}

// Only the names a store of the tag writes say whose they are: anything
// else in the directory is never taken for a leftover.
TEST(AtomicStoreTest, TemporaryFileWriter) {
  const struct {
    const char* name;
    std::optional<pid_t> writer;
  } kCases[] = {
      {".token.123.45", 123},
      {".token.1.0", 1},
      {".token.123", std::nullopt},
      {".token.123.", std::nullopt},
      {".token..45", std::nullopt},
      {".token.123.4x", std::nullopt},
      {".token.12x.45", std::nullopt},
      {".token.0.45", std::nullopt},
      {".token.-1.45", std::nullopt},
      {".token.+1.45", std::nullopt},
      {".token.99999999999999999999.45", std::nullopt},
      {"token.123.45", std::nullopt},
      {"token_1.tmp", std::nullopt},
      {".tokens.123.45", std::nullopt},  // another tag's
      {".queue.123.45", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemporaryFileWriter("token", c.name), c.writer);
  }
}

// The new content goes into a new file that takes the name: a reader that
// opened the old file keeps reading the old content whole, nothing of a
// longer old content stays behind, and no temporary file is left.
TEST(AtomicStoreTest, ReplacesInOneStep) {
  char dir_template[] = "/tmp/tavrin-store-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir_path = dir_template;
  const std::string path = dir_path + "/token_1.tmp";
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(WriteAll(fd.get(), "OLD-AND-LONGER"));
  }
  UniqueFd reader(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(reader);

  ASSERT_TRUE(StoreAtomically(dir.get(), "token_1.tmp", "NEW",
                              {.tag = "token"}));
  std::string old_text;
  ASSERT_TRUE(ReadAll(reader.get(), &old_text));
  EXPECT_EQ(old_text, "OLD-AND-LONGER");
  EXPECT_EQ(Content(path), "NEW");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir_path), std::vector<std::string>{"token_1.tmp"});
  ::unlink(path.c_str());
  ::rmdir(dir_path.c_str());
}

// Written in one directory and put in place in another (a maildir's tmp/
// and new/), durable or not: a store that must not replace takes a free
// name only, and where the name is taken it fails with the reason and
// leaves both directories as they were.
TEST(AtomicStoreTest, StoresIntoAnotherDirectoryAndReplacesOnlyWhenAsked) {
  char base_template[] = "/tmp/tavrin-store-test-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string tmp_path = base + "/tmp";
  const std::string new_path = base + "/new";
  ASSERT_EQ(::mkdir(tmp_path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(new_path.c_str(), 0700), 0);
  UniqueFd tmp(::open(tmp_path.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd fresh(::open(new_path.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(tmp && fresh);
  const struct {
    const char* label;
    bool taken;  // a file "OLD" stands at the name before
    bool replace;
    bool durable;
    bool stored;
  } kCases[] = {
      {"free name", false, false, true, true},
      {"taken, replaced", true, true, true, true},
      {"taken, not replaced", true, false, true, false},
      {"taken, not replaced, not durable", true, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string path = new_path + "/m1";
    ::unlink(path.c_str());
    if (c.taken) {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
      ASSERT_TRUE(WriteAll(fd.get(), "OLD"));
    }
    std::string why;
    EXPECT_EQ(StoreAtomically(fresh.get(), "m1", "NEW",
                              {.tag = "queue",
                               .temp_dir = tmp.get(),
                               .durable = c.durable,
                               .replace = c.replace},
                              &why),
              c.stored);
    EXPECT_EQ(why, c.stored ? "" : std::strerror(EEXIST));
    EXPECT_EQ(Content(path), c.stored ? "NEW" : "OLD");
    EXPECT_EQ(Names(tmp_path), std::vector<std::string>{});
    EXPECT_EQ(Names(new_path), std::vector<std::string>{"m1"});
  }
  ::unlink((new_path + "/m1").c_str());
  ::rmdir(tmp_path.c_str());
  ::rmdir(new_path.c_str());
  ::rmdir(base.c_str());
}

}  // namespace
}  // namespace tavrin
