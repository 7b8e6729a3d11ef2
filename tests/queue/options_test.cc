/*
 * Checks how the command line of tavrin-queue becomes a QueueCommand: the mode, its values with
 * their defaults, or an exit status with diagnostics. A line with no mode option is read as a
 * send, and its words are taken as tavrin's own options. The other modes accept their own options
 * and refuse those of another mode.
 */
#include "queue/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Lets a test write the arguments as a braced list. The callers pass literals, whose bytes outlive
// the call, so views into them stay valid.
QueueCommand Parse(std::vector<std::string_view> args) {
  return ParseQueueCommand(args);
}

TEST(QueueOptionsTest, Durations) {
  // A bare number is in seconds, and one suffix of s, m, h or d scales it: "90m" is 90 * 60 =
  // 5400. Zero, signs, fractions and spaces give no value.
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } kCases[] = {
      {"3600", 3600}, {"90s", 90},          {"90m", 5400},
      {"24h", 86400}, {"2d", 172800},       {"0", std::nullopt},
      {"0h", std::nullopt}, {"h", std::nullopt}, {"", std::nullopt},
      {"-1h", std::nullopt}, {"1.5h", std::nullopt}, {"1w", std::nullopt},
      {"24 h", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.seconds);
  }
}

// A send takes tavrin's options as tavrin reads them: the values, which
// -msgfile was given, and where the secret stood.
TEST(QueueOptionsTest, SendReadsTavrinsOptions) {
  // Owns the bytes that `args` and the result's secret_sources point into, so it has to outlive
  // both.
  const std::vector<std::string> words = {"-agentid", "7", "--user=a|b",
                                          "-msgfile", "-", "-corpsecret=S3"};
  const std::vector<std::string_view> args(words.begin(), words.end());
  const QueueCommand c = ParseQueueCommand(args);
  EXPECT_EQ(c.mode, QueueMode::kSend);
  EXPECT_FALSE(c.exit_status);
  EXPECT_TRUE(c.understood);
  EXPECT_EQ(c.settings.agentid, "7");
  EXPECT_EQ(c.settings.user, "a|b");
  EXPECT_EQ(c.msgfile, "-");
  EXPECT_EQ(c.settings.corpsecret, "S3");
  ASSERT_EQ(c.secret_sources.size(), 1u);
  EXPECT_EQ(c.secret_sources[0], "S3");
  // "-corpsecret=" is 12 characters long, so the view must start at the S of the original word.
  // Comparing addresses shows that it refers to the argument itself and not to a copy.
  EXPECT_EQ(c.secret_sources[0].data(), words[5].data() + 12);

  // tavrin will refuse it and say why: nothing is kept.
  EXPECT_FALSE(Parse({"-msg", "hi", "-nosuch", "x"}).understood);
}

TEST(QueueOptionsTest, Modes) {
  const QueueCommand flush = Parse({"-flush", "-maxage", "90m"});
  EXPECT_EQ(flush.mode, QueueMode::kFlush);
  EXPECT_EQ(flush.maxage, 5400);
  EXPECT_EQ(Parse({"--flush"}).maxage, 24 * 3600);

  // Bare numbers here are minutes, unlike in ParseDuration: 5 becomes 300 s and 30 becomes 1800 s.
  const QueueCommand check = Parse({"-check", "-warn=5", "-crit", "30"});
  EXPECT_EQ(check.mode, QueueMode::kCheck);
  EXPECT_EQ(check.warn, 300);
  EXPECT_EQ(check.crit, 1800);
  const QueueCommand defaults = Parse({"-check"});
  EXPECT_EQ(defaults.warn, 600);
  EXPECT_EQ(defaults.crit, 3600);

  // The id is kept as text, with its leading zeros.
  const QueueCommand forget = Parse({"-forget", "0000000042"});
  EXPECT_EQ(forget.mode, QueueMode::kForget);
  EXPECT_EQ(forget.id, "0000000042");
  EXPECT_EQ(Parse({"-list"}).mode, QueueMode::kList);
}

// A bad command line ends at once: 2, but UNKNOWN (3) for the monitoring
// plugin, with the usage listing.
TEST(QueueOptionsTest, Errors) {
  // The mode decides the status: an unknown or malformed option after -check gives 3, while the
  // same kind of mistake elsewhere gives 2.
  const struct {
    std::vector<std::string_view> args;
    int status;
  } kCases[] = {
      {{}, 2},
      {{"-h"}, 2},
      {{"-flush", "-maxage", "soon"}, 2},
      {{"-flush", "extra"}, 2},
      {{"-flush", "-warn", "5"}, 2},
      {{"-list", "-maxage", "1h"}, 2},
      {{"-forget"}, 2},
      {{"-forget", "1", "2"}, 2},
      {{"-check", "-warn", "ten"}, 3},
      {{"-check", "-crit", "-5"}, 3},
      {{"-check", "-nosuch"}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const QueueCommand command = ParseQueueCommand(c.args);
    EXPECT_EQ(command.exit_status, c.status);
    EXPECT_NE(command.diagnostics.find("Usage: tavrin-queue"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
