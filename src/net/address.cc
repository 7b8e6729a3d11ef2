/*
 * Builds the sent and the shown address side by side, each append going to both, so that they
 * differ only where a secret is masked.
 */
#include "net/address.h"

#include <algorithm>

namespace tavrin {

bool FitsInAddress(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

Address& Address::Text(std::string_view text) {
  url_ += text;
  shown_ += text;
  return *this;
}

Address& Address::Value(std::string_view value, bool secret) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Never set back to true, so one bad value spoils the address whatever is appended later.
  if (!FitsInAddress(value)) valid_ = false;
  std::string encoded;
  encoded.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // "é" (C3 A9) becomes %C3%A9; "%" and "&" pass through unchanged.
    if (c == ' ' || c >= 0x80) {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    } else {
      encoded.push_back(ch);
    }
  }
  url_ += encoded;
  shown_ += secret ? Hidden(value) : std::string_view(encoded);
  return *this;
}

}  // namespace tavrin
