#include "net/address.h"

namespace tavrin {

Address& Address::Text(std::string_view text) {
  url_ += text;
  shown_ += text;
  return *this;
}

Address& Address::Value(std::string_view value, bool secret) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) valid_ = false;
    if (c == ' ' || c >= 0x80) {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    } else {
      encoded.push_back(ch);
    }
  }
  url_ += encoded;
  if (secret && !value.empty()) {
    shown_ += kSecretMask;
  } else {
    shown_ += encoded;
  }
  return *this;
}

}  // namespace tavrin
