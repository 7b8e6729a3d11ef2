/*
 * Checks the text for a message's age and the line that joins it to the UTC time of the first try.
 */
#include "queue/age.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AgeTest, Text) {
  // Ages are rounded down to one unit. Minutes run up to two hours and hours up to two days, so
  // 7199 s gives "119 min" and 172799 s gives "47 h".
  const struct {
    int64_t seconds;
    const char* text;
  } kCases[] = {
      {0, "0 s"},           {59, "59 s"},          {60, "1 min"},
      {14 * 60 + 59, "14 min"}, {2 * 3600 - 1, "119 min"}, {2 * 3600, "2 h"},
      {2 * 86400 - 1, "47 h"},  {2 * 86400, "2 d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(AgeText(c.seconds), c.text);
  }
}

// A clock that stepped back makes no negative age.
TEST(AgeTest, Lateness) {
  const int64_t first = 1797585123;  // 2026-12-18 09:12:03 UTC
  EXPECT_EQ(LatenessLine(first, first + 14 * 60 + 5),
            "[first tried 2026-12-18 09:12:03 UTC, 14 min ago]");
  EXPECT_EQ(AgeSeconds(first - 30, first), 0);
  EXPECT_EQ(LatenessLine(first, first - 30),
            "[first tried 2026-12-18 09:12:03 UTC, 0 s ago]");
}

}  // namespace
}  // namespace tavrin
