/*
 * Checks, decodes and repairs UTF-8 one sequence at a time. Utf8SequenceLength alone judges
 * validity: Utf8Scrub steps through the text by its answers, and Utf8Decode checks nothing, so its
 * `len` must come from there.
 */
#include "text/utf8.h"

namespace tavrin {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// `i` must be below `s.size()`: the lead byte is read unchecked, and `left` would wrap around past
// the end.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte or overlong 2-byte lead
  if (c < 0xE0) return (left >= 2 && IsContinuation(at(1))) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !IsContinuation(at(1)) || !IsContinuation(at(2))) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !IsContinuation(at(1)) || !IsContinuation(at(2)) ||
        !IsContinuation(at(3))) {
      return 0;
    }
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t Utf8Decode(std::string_view s, size_t i, size_t len) {
  const auto at = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return at(0);
    case 2:
      return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
    case 3:
      // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    default:
      return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) |
             ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
}

std::string Utf8Scrub(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += kReplacement;
      // Skips one byte only, so that a valid character after a broken sequence survives: E2 82 41
      // becomes two replacements and "A".
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace tavrin
