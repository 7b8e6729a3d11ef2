#include "message/message_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace tavrin {
namespace {

using namespace std::string_literals;

// Only the line feeds at the end go, as the shell's "$(cat FILE)" drops
// them; a carriage return, a NUL and every byte inside stay.
TEST(MessageFileTest, TextDropsTheLineFeedsAtTheEnd) {
  static const struct {
    std::string bytes, text;
  } kCases[] = {
      {"", ""},
      {"disk full", "disk full"},
      {"disk full\n", "disk full"},
      {"disk full\n\n\n", "disk full"},
      {"\n\n", ""},
      {"disk\r\n", "disk\r"},
      {"disk\n \n", "disk\n "},
      {"\ndisk\nfull\n", "\ndisk\nfull"},
      {"a\0b\n"s, "a\0b"s},
      {"\xff\xfe\n", "\xff\xfe"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MessageFileText(c.bytes), c.text)
        << testing::PrintToString(c.bytes);
  }
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(MessageFileTest, ReadsAtMostTheLimit) {
  const std::string full(kMaxMessageFileBytes - 1, 'x');
  const struct {
    const char* label;
    std::string path;
    bool stdin_closed;
    std::optional<std::string> text;
    std::string why;
  } kCases[] = {
      {"exactly the limit", WriteFile("limit", full + "\n"), false, full, ""},
      {"one byte more", WriteFile("over", full + "\n\n"), false, std::nullopt,
       "longer than 1 MiB (1048576 bytes), the most that is read"},
      {"missing", ::testing::TempDir() + "/no-such-file", false, std::nullopt,
       "No such file or directory"},
      {"a directory", ::testing::TempDir(), false, std::nullopt,
       "Is a directory"},
      {"standard input closed", "-", true, std::nullopt, "Bad file descriptor"},
  };
  for (const auto& c : kCases) {
    std::string why;
    const std::optional<std::string> text =
        ReadMessageFile(c.path, c.stdin_closed, &why);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_EQ(why, c.why) << c.label;
  }
}

}  // namespace
}  // namespace tavrin
