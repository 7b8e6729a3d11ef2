/*
 * Runs the command-line parser on made-up argument lists and compares the resulting settings, exit
 * status and diagnostics with exact text. A parse that may go on leaves exit_status empty. One
 * that must end sets it to kExitCommandLine, with an optional error line and then the usage
 * listing in diagnostics. Two follow-up steps take the parse result as input:
 * ReadMessageFileOption, which may still turn it into a failure, and IgnoredArgumentsLine, which
 * words the warning about leftovers. Masking of the secret is checked on each of these outputs.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "common/exit_status.h"

namespace tavrin {
namespace {

TEST(OptionsTest, FillsEverySetting) {
  // The list mixes the accepted spellings on purpose: one dash or two, and the value after "=" or
  // as the next argument. Each value differs from the others, so a value stored in the wrong field
  // would show.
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
  // Asking for help ends the run with the same status as a command-line error, so a caller can't
  // tell the two apart by status alone.
  ASSERT_EQ(c.exit_status, kExitCommandLine);
  const std::string usage = c.diagnostics;
  // The program name is printed as given, with "/../" left in. This check stops where the help
  // text of -author begins and the next resumes at the newline that ends it, so that text alone is
  // left open.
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
  // The escape byte must come out as the four characters \x1b, or quoting a bad argument could
  // send commands to the terminal.
  CommandLine c = ParseCommandLine("t", {"-\x1b[2Jx"});
  EXPECT_TRUE(c.diagnostics.starts_with(
      "flag provided but not defined: -\\x1b[2Jx\nUsage of t:\n"))
      << c.diagnostics;
}

// -msgfile, left out of the usage listing, gives the message instead of
// -msg, never with it; its file is read after the parse, its failures
// ended as command-line errors.
TEST(OptionsTest, MessageFile) {
  const std::string missing = ::testing::TempDir() + "/no-such-message";
  const struct {
    std::vector<std::string> args;
    std::string line;  // the first line of the diagnostics; empty: none
  } kCases[] = {
      {{"-msgfile", missing},
       "invalid value \"" + missing +
           "\" for flag -msgfile: No such file or directory"},
      {{"-msg", "m", "-msgfile=-"},
       "invalid value \"-\" for flag -msgfile: -msg gives the message too; "
       "give one"},
      {{"-msgfile", "-", "-msg="},
       "invalid value \"-\" for flag -msgfile: -msg gives the message too; "
       "give one"},
      {{"-corpsecret", "S3cret", "-msgfile", "/x/S3cret"},
       "invalid value \"/x/******\" for flag -msgfile: No such file or "
       "directory"},
      {{"-msgfile", missing, "-version"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // These views point into the strings of kCases, which outlive the parse result made from them.
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    CommandLine command = ParseCommandLine("t", args);
    // In the "-" cases the clash with -msg has to be the failure named, although standard input is
    // passed as closed. An empty "-msg=" clashes too: what counts is that the option was given,
    // not that it has text.
    ReadMessageFileOption("t", /*stdin_closed=*/true, &command);
    // With -version the missing file must cause no failure, so asking for the version works
    // whatever -msgfile names.
    if (c.line.empty()) {
      EXPECT_FALSE(command.exit_status);
      continue;
    }
    ASSERT_EQ(command.exit_status, kExitCommandLine);
    // Comparing the whole text shows that a failure found after the parse ends in the same usage
    // listing as one found during it.
    EXPECT_EQ(command.diagnostics,
              c.line + "\n" + ParseCommandLine("t", {"-h"}).diagnostics);
  }
}

// The secret is never shown, however wrongly an argument that an error
// line quotes spells its option, nor where a value taken before the error
// turns up in the line.
TEST(OptionsTest, ErrorLineMasksTheSecret) {
  // The option's name is found in any letter case and anywhere in the argument, and what follows
  // it is masked to the end: "Top=Secret" becomes one mask, its second "=" included. A "=" right
  // after the name stays visible, and an empty value gets no mask. In the last two cases
  // -corpsecret is given twice, and both the replaced value and the final one must be masked.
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

// What is left after the options is named in one line, each argument
// quoted, the secret masked, and no more than a few hundred bytes of it.
TEST(OptionsTest, IgnoredArgumentsAreNamed) {
  Reporter reporter;
  reporter.AddSecret("Known");
  // The quoted list is cut at 200 bytes. The opening "w" and the next quote take 5 and the x's
  // 193, which leaves room for 2 of the mask's asterisks. Masking therefore has to come before
  // cutting: the other way round, "Kn" would be shown.
  static const std::string kLong = std::string(193, 'x') + "Known";
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\u00e9";
  // A cut never splits a character. After the same 5 bytes, 97 two-byte characters reach 199, and
  // one more would reach 201, so the text ends one byte short of the limit.
  const std::string shown_accents = accents.substr(0, 2 * 97);
  const struct {
    std::vector<std::string_view> args;
    std::string line;  // after "tavrin: ignored "; empty: none
  } kCases[] = {
      {{"-msg", "disk"}, ""},
      {{"-msg", "disk", "--"}, ""},
      {{"--"}, ""},
      {{"-user", "a", "-msg", "disk", "full"}, R"(1 argument after the options: "full")"},
      {{"--", "-msg", "x"}, R"(2 arguments after the options: "-msg" "x")"},
      {{"-", ""}, R"(2 arguments after the options: "-" "")"},
      {{"w", R"(say "hi" \)"},
       R"(2 arguments after the options: "w" "say \"hi\" \\")"},
      {{"w", "-corpsecret", "Top", "--CorpSecret=Top", "corpsecretTop",
        "-corpsecret=", "Known"},
       R"(7 arguments after the options: "w" "-corpsecret" "******" )"
       R"("--CorpSecret=******" "corpsecret******" "-corpsecret=" "******")"},
      {{"-corpsecret", "First", "-corpsecret=Second", "w", "First", "Second"},
       R"(3 arguments after the options: "w" "******" "******")"},
      {{"w", kLong},
       R"(2 arguments after the options: "w" ")" + std::string(193, 'x') +
           "**\u2026"},
      {{"w", accents},
       R"(2 arguments after the options: "w" ")" + shown_accents + "\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine command = ParseCommandLine("t", c.args);
    ASSERT_FALSE(command.exit_status);
    if (c.line.empty()) {
      EXPECT_TRUE(command.ignored.empty());
      continue;
    }
    // The reporter was told only of "Known". That "First" and "Second" are masked as well has to
    // come from what the parse left in command.ignored.
    EXPECT_EQ(IgnoredArgumentsLine(command.ignored, reporter),
              "tavrin: ignored " + c.line +
                  " (quote a value of several words)");
  }
}

TEST(OptionsTest, FindsEveryPlaceTheSecretStood) {
  const std::vector<std::string_view> args = {
      "-corpsecret", "first", "-msg", "-corpsecret", "--corpsecret=second",
      "word", "-corpsecret=ignored"};
  CommandLine c = ParseCommandLine("t", args);
  ASSERT_FALSE(c.exit_status);
  EXPECT_EQ(c.settings.corpsecret, "second");
  // Here "-corpsecret" is the value of -msg, so the argument after it is read as an option of its
  // own and not as a secret.
  EXPECT_EQ(c.settings.msg, "-corpsecret");
  // Two places, not three: "word" ends the options, so the last argument is never parsed.
  ASSERT_EQ(c.secret_sources.size(), 2u);
  EXPECT_EQ(c.secret_sources[0].data(), args[1].data());
  // Pointers are compared because the sources must be views into the caller's own arguments, not
  // copies. The 13 skips "--corpsecret=": two dashes, ten letters and the equals sign.
  EXPECT_EQ(c.secret_sources[1].data(), args[4].data() + 13);
  EXPECT_EQ(c.secret_sources[1], "second");

  // -version ends the options but keeps what came before it, the secret's
  // place included.
  const std::vector<std::string_view> version = {"-corpsecret", "s",
                                                 "-version", "-corpsecret"};
  // The trailing -corpsecret lacks a value, which would be an error if parsing went on past
  // -version.
  c = ParseCommandLine("t", version);
  ASSERT_TRUE(c.version);
  ASSERT_EQ(c.secret_sources.size(), 1u);
  EXPECT_EQ(c.secret_sources[0].data(), version[1].data());
}

}  // namespace
}  // namespace tavrin
