#include "ini/ini.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::string Lookup(std::string_view text, std::string_view section,
                   std::string_view key) {
  return IniFile::Parse(text).Get(section, key).value_or("<none>");
}

TEST(IniTest, Lookups) {
  static const struct {
    std::string_view text, section, key, want;
  } kCases[] = {
      {"[tavrin]\ncorpid=c\ncorpsecret=s\n", "tavrin", "corpsecret", "s"},
      {"[tavrin]\r\ncorpid = c \r\n", "tavrin", "corpid", "c"},  // CRLF
      {"[tavrin]\ncorpsecret= a=b", "tavrin", "corpsecret", "a=b"},
      {"[tavrin]\nk=\"q\" # not a comment", "tavrin", "k", "\"q\" # not a comment"},
      {"[tavrin]\nk=1\nk=2\n", "tavrin", "k", "2"},
      {"[tavrin]\ncorpid=c\n", "tavrin", "corpsecret", ""},  // key missing
      {"[other]\ncorpid=c\n", "tavrin", "corpid", "<none>"},
      {"", "tavrin", "corpid", "<none>"},
      // Only the first section of a name to hold a key line counts.
      {"[tavrin]\na=1\n[x]\ny=2\n[tavrin]\na=3\nb=4\n", "tavrin", "a", "1"},
      {"[tavrin]\na=1\n[tavrin]\nb=4\n", "tavrin", "b", ""},
      {"[tavrin]\n[x]\ny=1\n[tavrin]\na=5\n", "tavrin", "a", "5"},
      {"[tavrin]\n[x]\ny=1\n", "tavrin", "y", "<none>"},  // empty: not found
      {"[ tavrin ]\na=1", "tavrin", "a", "1"},
      {"[]\na=1", "", "a", "1"},
      {"[Tavrin]\na=1", "tavrin", "a", "<none>"},
      // Unicode white space around names and values.
      {"\xe3\x80\x80[tavrin]\xc2\xa0\n\xe2\x80\x83 a \xe3\x80\x80=\xe3\x80\x80v"
       "\xe3\x80\x80\xe2\x80\xa8",
       "tavrin", "a", "v"},
      {"[tavrin]\na=\xef\xbb\xbfv\xef\xbb\xbf", "tavrin", "a",
       "\xef\xbb\xbfv\xef\xbb\xbf"},  // BOM is not white space
      // A byte-order mark spoils the first line; with it the header.
      {"\xef\xbb\xbf[tavrin]\na=1\n", "tavrin", "a", "<none>"},
      {"\xef\xbb\xbf# c\n[tavrin]\na=1\n", "tavrin", "a", "1"},
      // Comments, stray lines and a lone carriage return.
      {"# [tavrin]\n[tavrin]\n#a=1\n; b=2\nnoise\na=3", "tavrin", "a", "3"},
      {"[tavrin]\n; b=2\n", "tavrin", "; b", "2"},
      {"[tavrin]\na=1\rb=2\n", "tavrin", "a", "1\rb=2"},
      {"a=1\n[tavrin]\nb=2\n", "tavrin", "a", ""},  // before any header
      {"[tavrin]\n=v\n", "tavrin", "", "v"},
      {"[\n[tavrin\n]\n[tavrin]\na=1", "tavrin", "a", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Lookup(c.text, c.section, c.key), c.want);
  }
}

TEST(IniTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n\xc2\x85x y\xe1\x9a\x80\xe2\x80\x8a"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width: no
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
  EXPECT_EQ(TrimSpace("\xa0x"), "\xa0x");  // a stray byte is not U+00A0
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace tavrin
