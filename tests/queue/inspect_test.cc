/*
 * Checks how JudgeQueue turns queue counts and two age limits into an exit status of 0, 1 or 2 and
 * a status line with performance data.
 */
#include "queue/inspect.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(InspectTest, CheckStates) {
  // An age must exceed a limit to count: 600 s is still OK and 601 s warns, 3600 s still warns and
  // 3601 s is critical. One held or failed message is enough for a warning.
  const int64_t warn = 600, crit = 3600;
  const struct {
    QueueCounts counts;
    int status;
    const char* line;
  } kCases[] = {
      {{0, 0, 0, 0}, 0,
       "TAVRIN-QUEUE OK: 0 waiting, 0 held, 0 failed | waiting=0;;;0 "
       "held=0;;;0 failed=0;;;0 oldest=0s;600;3600;0"},
      {{2, 0, 0, 600}, 0,
       "TAVRIN-QUEUE OK: 2 waiting (oldest 10 min), 0 held, 0 failed | "
       "waiting=2;;;0 held=0;;;0 failed=0;;;0 oldest=600s;600;3600;0"},
      {{2, 0, 0, 601}, 1, nullptr},
      {{0, 1, 0, 0}, 1, nullptr},
      {{0, 0, 1, 0}, 1, nullptr},
      {{1, 0, 0, 3600}, 1, nullptr},
      {{1, 3, 0, 3601}, 2,
       "TAVRIN-QUEUE CRITICAL: 1 waiting (oldest 60 min), 3 held, 0 failed | "
       "waiting=1;;;0 held=3;;;0 failed=0;;;0 oldest=3601s;600;3600;0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.counts.waiting << " waiting, "
                                    << c.counts.oldest << " s");
    const CheckLine check = JudgeQueue(c.counts, warn, crit);
    EXPECT_EQ(check.status, c.status);
    // Rows without a line check the status alone.
    if (c.line != nullptr) {
      EXPECT_EQ(check.line, c.line);
    }
  }
}

}  // namespace
}  // namespace tavrin
