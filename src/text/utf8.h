#ifndef TAVRIN_TEXT_UTF8_H_
#define TAVRIN_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

/// Length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when the
/// byte there does not begin one (a stray continuation byte, an overlong
/// form, a surrogate, a value above U+10FFFF or a cut-off sequence).
size_t Utf8SequenceLength(std::string_view s, size_t i);

/// Decodes the valid sequence of `len` bytes at `s[i]`.
char32_t Utf8Decode(std::string_view s, size_t i, size_t len);

/// `s` with each byte that is not part of a valid UTF-8 sequence replaced by
/// U+FFFD.
std::string Utf8Scrub(std::string_view s);

}  // namespace tavrin

#endif  // TAVRIN_TEXT_UTF8_H_
