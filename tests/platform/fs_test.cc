#include "platform/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrin {
namespace {

TEST(FsTest, InvocationDir) {
  static const struct {
    std::string_view argv0, dir;
  } kCases[] = {
      {"tavrin", "."},
      {"", "."},
      {"./tavrin", "."},
      {"/opt/tools/send", "/opt/tools"},
      {"/tavrin", "/"},
      {"//opt//tools///send", "/opt/tools"},
      {"/opt/./a/../tools/send", "/opt/tools"},
      {"/../../x", "/"},
      {"../../bin/tavrin", "../../bin"},
      {"a/../../tavrin", ".."},
      {"a/b/../../tavrin", "."},
      {"bin/", "bin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.argv0));
    EXPECT_EQ(InvocationDir(c.argv0), c.dir);
  }
}

TEST(FsTest, ReadAllStopsAtItsLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    ASSERT_TRUE(WriteAll(write_end.get(), "0123456789"));
  }
  std::string text = "x";  // appended to, not replaced
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 4));
  EXPECT_EQ(text, "x0123");
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 0));
  EXPECT_EQ(text, "x0123");
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 100));  // the end comes first
  EXPECT_EQ(text, "x0123456789");
}

TEST(FsTest, IsExist) {
  EXPECT_TRUE(isExist("/"));
  EXPECT_TRUE(isExist("/proc/self"));
  EXPECT_FALSE(isExist("/nonexistent/path/for/sure"));
  EXPECT_FALSE(isExist(""));
}

}  // namespace
}  // namespace tavrin
