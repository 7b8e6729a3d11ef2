#ifndef TAVRIN_TOKEN_DECODE_H_
#define TAVRIN_TOKEN_DECODE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// Stands in place of a token when the token request failed: never a
/// token, in an answer or in the cache file.
inline constexpr std::string_view kFailureMarker = "error";

/// The token answer of the service.
struct Responsetoken {
  std::int64_t Errcode = 0;
  std::string Errmsg;
  std::string Access_token;
  std::int64_t Expires_in = 0;
  /// An integer error code beyond 64 bits, as written (Errcode is then 0);
  /// empty otherwise.
  std::string Errcode_beyond;
};

/// Decodes a token answer body. The body must be one well-formed JSON value,
/// followed by nothing but JSON white space; an object fills the record, the
/// literal null leaves it empty, anything else is refused. A member fills the
/// field named exactly like its key, else the field whose name equals the key
/// under Unicode simple case folding (ACCESS_TOKEN fills Access_token); the
/// later of two members filling one field wins; a null member changes
/// nothing. A field given a value of the wrong type is an error, but for an
/// integer error code beyond 64 bits in an answer without a token: that is
/// a code all the same (the service refusing), kept as written. Bytes that
/// are not valid UTF-8 read as U+FFFD. On failure returns nothing and puts
/// the reason in `*error`.
std::optional<Responsetoken> DecodeResponsetoken(std::string_view body,
                                                 std::string* error);

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_DECODE_H_
