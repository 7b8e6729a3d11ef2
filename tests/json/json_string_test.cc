#include "json/json_string.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::string Encode(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

TEST(JsonStringTest, Escapes) {
  static const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"", R"("")"},
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"\"\\", R"("\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\0\x01\x1f\x08\x0c", 5),
       R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u4e2d\u6587 \u00e9 \U0001F600", "\"\u4e2d\u6587 \u00e9 \U0001F600\""},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},              // cut-off sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},      // each stray byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80z", R"("\ufffdz")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavrin
