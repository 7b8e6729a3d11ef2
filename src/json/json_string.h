#ifndef TAVRIN_JSON_JSON_STRING_H_
#define TAVRIN_JSON_JSON_STRING_H_

#include <string>
#include <string_view>

namespace tavrin {

/// Appends `text` to `*out` as a quoted JSON string, safe to embed in HTML:
/// `"` and `\` get a backslash; line feed, carriage return and tab are \n,
/// \r, \t; other bytes below 0x20 and the characters < > & are \u00XX with
/// lower-case hex; U+2028 and U+2029 are escaped; each byte that is not part
/// of a valid UTF-8 sequence becomes \ufffd. Everything else, "/" and 0x7F
/// included, is copied as it is.
void AppendJsonString(std::string* out, std::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_JSON_JSON_STRING_H_
