#ifndef TAVRIN_QUEUE_AGE_H_
#define TAVRIN_QUEUE_AGE_H_

#include <cstdint>
#include <string>

namespace tavrin {

/// How old a kept message may grow before a flush gives up on it, seconds.
inline constexpr int64_t kDefaultMaxAge = 24 * 3600;

/// A message sent later than this after it was first tried is marked late.
inline constexpr int64_t kLateAfterSeconds = 60;

/// How long ago something happened, `now` and `then` in UTC seconds; never
/// negative, so a clock that stepped back shows 0.
int64_t AgeSeconds(int64_t now, int64_t then);

/// An age in words, rounded down: "42 s" under a minute, "14 min" under
/// two hours, "5 h" under two days, "3 d" beyond.
std::string AgeText(int64_t seconds);

/// `t` (UTC seconds) as "2026-12-18 09:12:03 UTC".
std::string UtcText(int64_t t);

/// The line that opens a late message's text:
/// "[first tried 2026-12-18 09:12:03 UTC, 14 min ago]".
std::string LatenessLine(int64_t first_tried, int64_t now);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_AGE_H_
