/*
 * Turns message times into the text that users read, in UTC and whole units.
 */
#include "queue/age.h"

#include <ctime>

namespace tavrin {

int64_t AgeSeconds(int64_t now, int64_t then) {
  return now > then ? now - then : 0;
}

std::string AgeText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  // The unit changes at two of the next one, so 7199 s reads "119 min" and 7200 s reads "2 h".
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string UtcText(int64_t t) {
  const std::time_t time = static_cast<std::time_t>(t);
  struct tm tm {};
  char buf[64];
  // gmtime_r fails when the year does not fit an int; the bare number is then shown.
  if (::gmtime_r(&time, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(t) + " s after 1970";
  }
  return buf;
}

std::string LatenessLine(int64_t first_tried, int64_t now) {
  return "[first tried " + UtcText(first_tried) + ", " +
         AgeText(AgeSeconds(now, first_tried)) + " ago]";
}

}  // namespace tavrin
