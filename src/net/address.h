#ifndef TAVRIN_NET_ADDRESS_H_
#define TAVRIN_NET_ADDRESS_H_

#include <string>
#include <string_view>

#include "common/mask.h"

namespace tavrin {

/// True when `value` can be inserted into an address by Address::Value: it
/// holds no control byte (0x00-0x1F, 0x7F).
bool FitsInAddress(std::string_view value);

/// A request address built from fixed text and inserted values, kept in two
/// forms: the one sent, and the one shown in messages, where secret values
/// are masked.
class Address {
 public:
  /// Appends fixed text (the origin, a path, "&key=") to both forms.
  Address& Text(std::string_view text);

  /// Appends a value unchanged, except that a space or a byte of 0x80 and
  /// above is percent-encoded (it cannot stand in a request line). A control
  /// byte (0x00-0x1F, 0x7F) makes the whole address invalid. A `secret` value
  /// is shown as the mask.
  Address& Value(std::string_view value, bool secret = false);

  bool valid() const { return valid_; }
  const std::string& url() const { return url_; }
  const std::string& shown() const { return shown_; }

 private:
  std::string url_;
  std::string shown_;
  bool valid_ = true;
};

}  // namespace tavrin

#endif  // TAVRIN_NET_ADDRESS_H_
