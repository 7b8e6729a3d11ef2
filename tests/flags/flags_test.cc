/*
 * Feeds argument lists to FlagSet and checks its outcome, stored values, error text, leftover
 * arguments and usage listing. ParseWith registers two string options on a new FlagSet for each
 * list, so nothing carries over between cases. The usage test builds its own set, since it needs
 * names that show the sort order and an option that is taken but not listed.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string a, bb, error;
  // Views of the arguments after the options. They stay valid once ParseWith returns because the
  // tests pass string literals.
  std::vector<std::string_view> rest;
};

Parsed ParseWith(std::vector<std::string_view> args) {
  Parsed p;
  FlagSet flags;
  // The set keeps a pointer to the target string and Parse writes through it, so p has to outlive
  // the parse.
  flags.String("a", "first", &p.a);
  flags.String("bb", "second", &p.bb);
  p.outcome = flags.Parse(args);
  p.error = flags.error();
  p.rest = flags.rest();
  return p;
}

TEST(FlagSetTest, ValueSyntax) {
  // The rest column tells how parsing stopped. A plain word, "-" or an empty argument stays in the
  // rest, giving 3, while "--" is dropped, giving 2. Only the first "=" splits an argument, so
  // "--bb=x=y" stores "x=y".
  static const struct {
    std::vector<std::string_view> args;
    std::string a, bb;
    size_t rest;
  } kCases[] = {
      {{"-a", "x"}, "x", "", 0},
      {{"--a", "x"}, "x", "", 0},
      {{"-a=x"}, "x", "", 0},
      {{"--bb=x=y"}, "", "x=y", 0},
      {{"-a="}, "", "", 0},
      {{"-a", "-bb"}, "-bb", "", 0},  // the next argument, whatever it is
      {{"-a", ""}, "", "", 0},
      {{"-a", "1", "-a", "2"}, "2", "", 0},  // the last one counts
      {{"--", "-a", "x"}, "", "", 2},        // "--" is consumed
      {{"plain", "-a", "x"}, "", "", 3},     // options after a word ignored
      {{"-", "-a", "x"}, "", "", 3},
      {{"", "-a", "x"}, "", "", 3},
      {{"-a", "x", "word", "-bb", "y"}, "x", "", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(p.a, c.a);
    EXPECT_EQ(p.bb, c.bb);
    EXPECT_EQ(p.rest.size(), c.rest);
  }
}

TEST(FlagSetTest, Errors) {
  // The first argument that decides the outcome ends the parse: -x before -version is an error,
  // and the malformed "---" after --version=x is never reached. An unknown option is quoted by
  // name with one dash and without its value, so "--x=1" gives "-x", whereas bad syntax is quoted
  // whole. Names are case-sensitive.
  static const struct {
    std::vector<std::string_view> args;
    FlagSet::Outcome outcome;
    std::string error;
  } kCases[] = {
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, FlagSet::Outcome::kError,
       "flag provided but not defined: -x"},
      {{"-A"}, FlagSet::Outcome::kError, "flag provided but not defined: -A"},
      {{"-a"}, FlagSet::Outcome::kError, "flag needs an argument: -a"},
      {{"-bb", "1", "--a"}, FlagSet::Outcome::kError,
       "flag needs an argument: -a"},
      {{"---a"}, FlagSet::Outcome::kError, "bad flag syntax: ---a"},
      {{"-=a"}, FlagSet::Outcome::kError, "bad flag syntax: -=a"},
      {{"--=a"}, FlagSet::Outcome::kError, "bad flag syntax: --=a"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help=yes"}, FlagSet::Outcome::kHelp, ""},
      {{"-a", "1", "-help"}, FlagSet::Outcome::kHelp, ""},
      {{"-version"}, FlagSet::Outcome::kVersion, ""},
      {{"--version=x", "---"}, FlagSet::Outcome::kVersion, ""},
      {{"-a", "1", "-version", "-x"}, FlagSet::Outcome::kVersion, ""},
      {{"-x", "-version"}, FlagSet::Outcome::kError,
       "flag provided but not defined: -x"},
      {{"-h", "-version"}, FlagSet::Outcome::kHelp, ""},
      {{"-version", "-h"}, FlagSet::Outcome::kVersion, ""},
      {{"-a", "-version"}, FlagSet::Outcome::kOk, ""},  // a value
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Help and version must leave the error text empty, so only the outcome tells them from
    // success.
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(FlagSetTest, UsageListsOptionsInByteOrder) {
  std::string a, b, c, d;
  FlagSet flags;
  // Registered out of order, so the listing has to sort. By bytes "Z" comes before "a", which puts
  // Zeta ahead of alpha.
  flags.String("zeta", "last", &a);
  flags.String("Zeta", "upper case sorts first", &b);
  flags.String("alpha", "", &c);
  flags.Unlisted("beta", &d);  // taken, never listed
  ASSERT_EQ(flags.Parse({"-beta", "x", "-alpha=y"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(d, "x");
  // An option with an empty description still gets its indented second line.
  EXPECT_EQ(flags.Usage("./prog"),
            "Usage of ./prog:\n"
            "  -Zeta string\n    \tupper case sorts first\n"
            "  -alpha string\n    \t\n"
            "  -zeta string\n    \tlast\n");
}

}  // namespace
}  // namespace tavrin
