#include "token/atomic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace tavrin {
namespace {

// Only the names the store writes say whose they are: anything else in the
// directory is never taken for a leftover.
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemporaryFileWriter(c.name), c.writer);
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

  ASSERT_TRUE(ReplaceAtomically(dir.get(), "token_1.tmp", "NEW"));
  std::string old_text, new_text;
  ASSERT_TRUE(ReadAll(reader.get(), &old_text));
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(ReadAll(fd.get(), &new_text));
  EXPECT_EQ(old_text, "OLD-AND-LONGER");
  EXPECT_EQ(new_text, "NEW");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<std::string> names;
  DIR* listing = ::opendir(dir_path.c_str());
  ASSERT_NE(listing, nullptr);
  while (const struct dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.' || entry->d_name[1] == 't') {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(listing);
  EXPECT_EQ(names, std::vector<std::string>{"token_1.tmp"});
  ::unlink(path.c_str());
  ::rmdir(dir_path.c_str());
}

}  // namespace
}  // namespace tavrin
