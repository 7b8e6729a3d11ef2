#include "platform/fs.h"

#include <gtest/gtest.h>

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

TEST(FsTest, IsExist) {
  EXPECT_TRUE(isExist("/"));
  EXPECT_TRUE(isExist("/proc/self"));
  EXPECT_FALSE(isExist("/nonexistent/path/for/sure"));
  EXPECT_FALSE(isExist(""));
}

}  // namespace
}  // namespace tavrin
