#include "app/options.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(OptionsTest, FillsEverySetting) {
  CommandLine c = ParseCommandLine(
      "tavrin", {"-corpid=c", "-corpsecret", "s", "--msg", "m", "-user=u",
                 "-toparty", "p", "-totag", "t", "-agentid", "5", "-author",
                 "me"});
  ASSERT_FALSE(c.exit_status);
  const Settings& s = c.settings;
  EXPECT_EQ(s.corpid, "c");
  EXPECT_EQ(s.corpsecret, "s");
  EXPECT_EQ(s.msg, "m");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.toparty, "p");
  EXPECT_EQ(s.totag, "t");
  EXPECT_EQ(s.agentid, "5");
  EXPECT_EQ(s.author, "me");
}

TEST(OptionsTest, UsageListingIsExact) {
  CommandLine c = ParseCommandLine("/opt/x/../tavrin", {"-h"});
  ASSERT_EQ(c.exit_status, kExitCommandLine);
  const std::string usage = c.diagnostics;
  EXPECT_TRUE(usage.starts_with(
      "Usage of /opt/x/../tavrin:\n"
      "  -agentid string\n    \tagentid\n"
      "  -author string\n    \t"))
      << usage;
  EXPECT_TRUE(usage.ends_with(
      "\n"
      "  -corpid string\n    \tcorpid\n"
      "  -corpsecret string\n    \tcorpsecret\n"
      "  -msg string\n    \tSend Message\n"
      "  -toparty string\n    \twhich toparty to send msg\n"
      "  -totag string\n    \twhich totag to send msg\n"
      "  -user string\n    \twhich user to send msg\n"))
      << usage;
}

TEST(OptionsTest, ErrorLineComesBeforeUsage) {
  CommandLine c = ParseCommandLine("t", {"-msg"});
  ASSERT_EQ(c.exit_status, kExitCommandLine);
  EXPECT_TRUE(c.diagnostics.starts_with(
      "flag needs an argument: -msg\nUsage of t:\n  -agentid string\n"));
}

TEST(OptionsTest, ErrorLineShowsControlBytes) {
  CommandLine c = ParseCommandLine("t", {"-\x1b[2Jx"});
  EXPECT_TRUE(c.diagnostics.starts_with(
      "flag provided but not defined: -\\x1b[2Jx\nUsage of t:\n"))
      << c.diagnostics;
}

// The secret is never shown, however wrongly an argument that an error
// line quotes spells its option, nor where a value taken before the error
// turns up in the line.
TEST(OptionsTest, ErrorLineMasksTheSecret) {
  static const struct {
    std::vector<std::string_view> args;
    std::string_view line;
  } kCases[] = {
      {{"---corpsecret=TopSecret-123"}, "bad flag syntax: ---corpsecret=******"},
      {{"-corpsecretTopSecret-123"},
       "flag provided but not defined: -corpsecret******"},
      {{"-CorpSecretTopSecret=x"},
       "flag provided but not defined: -CorpSecret******"},
      {{"-=--CORPSECRET=Top=Secret"}, "bad flag syntax: -=--CORPSECRET=******"},
      {{"---bad--corpsecret=corpsecret"},
       "bad flag syntax: ---bad--corpsecret=******"},
      {{"---corpsecret="}, "bad flag syntax: ---corpsecret="},
      {{"-msg", "m", "-corpsecret"}, "flag needs an argument: -corpsecret"},
      {{"-corpsecret=TopSecret-123", "-corpsecret", "Other", "---TopSecret-123"},
       "bad flag syntax: ---******"},
      {{"-corpsecret=TopSecret-123", "-corpsecret", "Other", "-xOther"},
       "flag provided but not defined: -x******"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine command = ParseCommandLine("t", c.args);
    ASSERT_EQ(command.exit_status, kExitCommandLine);
    EXPECT_EQ(command.diagnostics.substr(0, command.diagnostics.find('\n')),
              c.line);
  }
}

TEST(OptionsTest, FindsEveryPlaceTheSecretStood) {
  const std::vector<std::string_view> args = {
      "-corpsecret", "first", "-msg", "-corpsecret", "--corpsecret=second",
      "word", "-corpsecret=ignored"};
  CommandLine c = ParseCommandLine("t", args);
  ASSERT_FALSE(c.exit_status);
  EXPECT_EQ(c.settings.corpsecret, "second");
  EXPECT_EQ(c.settings.msg, "-corpsecret");
  ASSERT_EQ(c.secret_sources.size(), 2u);
  EXPECT_EQ(c.secret_sources[0].data(), args[1].data());
  EXPECT_EQ(c.secret_sources[1].data(), args[4].data() + 13);
  EXPECT_EQ(c.secret_sources[1], "second");
}

}  // namespace
}  // namespace tavrin
