// Fuzzes the decoder of the service's token answer. The input is the body.
//
// The decoder is checked against a second reading of the same body through
// nlohmann::json's DOM parser, which yields the members of the top-level
// object in order; the rules of token/decode.h are then applied to them here.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "text/utf8.h"
#include "token/decode.h"

namespace {

using Json = nlohmann::json;
using tavrin::Responsetoken;

enum Field { kNone, kErrcode, kErrmsg, kAccessToken, kExpiresIn };

// The field a member key fills: the key equals a field's name once ASCII
// capitals, KELVIN SIGN and LATIN SMALL LETTER LONG S are folded.
Field FieldOf(std::string_view key) {
  std::string folded;
  for (const fuzz::Utf8Unit& u : fuzz::ReadUnits(key)) {
    char32_t c = u.cp;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (c >= 0x80) return kNone;
    folded.push_back(static_cast<char>(c));
  }
  if (folded == "errcode") return kErrcode;
  if (folded == "errmsg") return kErrmsg;
  if (folded == "access_token") return kAccessToken;
  if (folded == "expires_in") return kExpiresIn;
  return kNone;
}

bool FitsInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

// The text of each value of the top-level object, in order, where it is an
// integer beyond 64 bits (which the DOM keeps only as a double); nothing for
// every other value.
class BigIntegers : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::optional<std::string>> values;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(
                std::numeric_limits<std::int64_t>::max())) {
      return Scalar(std::to_string(v));
    }
    return Scalar();
  }
  bool number_float(number_float_t, const string_t& raw) override {
    std::string_view digits = raw;
    if (digits.starts_with('-')) digits.remove_prefix(1);
    const bool integer =
        !digits.empty() &&
        digits.find_first_not_of("0123456789") == std::string_view::npos;
    return integer ? Scalar(raw) : Scalar();
  }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Scalar(std::optional<std::string> big = std::nullopt) {
    if (depth_ == 1) values.push_back(std::move(big));
    return true;
  }
  bool Open() {
    if (depth_ == 1) values.emplace_back();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

// What the decoder must give for `text` (already scrubbed): a record, or
// nothing for a refusal.
std::optional<Responsetoken> Expected(const std::string& text) {
  // The parser skips a leading byte-order mark, but JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!Json::accept(text)) return std::nullopt;

  // The top-level members in order; duplicates are kept.
  std::vector<std::pair<std::string, Json>> members;
  std::optional<std::string> key;
  const Json root = Json::parse(
      text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth != 1) return true;
        switch (event) {
          case Json::parse_event_t::key:
            key = parsed.get<std::string>();
            break;
          case Json::parse_event_t::value:
          case Json::parse_event_t::object_end:
          case Json::parse_event_t::array_end:
            if (key) members.emplace_back(std::move(*key), parsed);
            key.reset();
            break;
          default:
            break;
        }
        return true;
      });

  Responsetoken want;
  if (root.is_null()) return want;
  if (!root.is_object()) return std::nullopt;
  BigIntegers big;
  Json::sax_parse(text, &big);
  if (big.values.size() != members.size()) return std::nullopt;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [k, v] = members[i];
    const Field f = FieldOf(k);
    if (f == kNone || v.is_null()) continue;
    // An error code beyond 64 bits is kept as written, Errcode then 0.
    if (f == kErrcode && big.values[i]) {
      want.Errcode = 0;
      want.Errcode_beyond = *big.values[i];
      continue;
    }
    switch (f) {
      case kErrcode:
        if (!FitsInt64(v)) return std::nullopt;
        want.Errcode = v.get<std::int64_t>();
        want.Errcode_beyond.clear();
        break;
      case kExpiresIn:
        if (!FitsInt64(v)) return std::nullopt;
        want.Expires_in = v.get<std::int64_t>();
        break;
      case kErrmsg:
      case kAccessToken:
        if (!v.is_string()) return std::nullopt;
        (f == kErrmsg ? want.Errmsg : want.Access_token) =
            v.get<std::string>();
        break;
      case kNone:
        break;
    }
  }
  // Beside a token, such a code is a shape of answer not known.
  if (!want.Errcode_beyond.empty() && !want.Access_token.empty()) {
    return std::nullopt;
  }
  return want;
}

std::string Describe(const Responsetoken& r) {
  return "{errcode " +
         (r.Errcode_beyond.empty() ? std::to_string(r.Errcode)
                                   : r.Errcode_beyond) +
         ", errmsg " +
         fuzz::Quote(r.Errmsg) + ", access_token " +
         fuzz::Quote(r.Access_token) + ", expires_in " +
         std::to_string(r.Expires_in) + "}";
}

// Swaps ASCII letters that JSON syntax, its escapes and the field names never
// use. Such a letter can only stand in a string or in a broken token, so the
// swap changes no outcome; an error text that changes with it shows text
// from the body, which may be part of a token.
char SwapFreeLetter(char c) {
  static constexpr std::string_view kFrom = "hjqvwyzHJLQUVWYZ";
  static constexpr std::string_view kTo = "jqvwyzhJLQUVWYZH";
  const size_t at = kFrom.find(c);
  return at == std::string_view::npos ? c : kTo[at];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string text = fuzz::Scrub(body);
  FUZZ_CHECK(tavrin::Utf8Scrub(body) == text,
             "Utf8Scrub gives " + fuzz::Quote(tavrin::Utf8Scrub(body)) +
                 ", want " + fuzz::Quote(text));

  std::string error;
  const std::optional<Responsetoken> got =
      tavrin::DecodeResponsetoken(body, &error);
  const std::optional<Responsetoken> want = Expected(text);

  if (!got) {
    FUZZ_CHECK(!error.empty(), "refused with an empty error");
    FUZZ_CHECK(!want, "refused (" + error + "), want " + Describe(*want));
  } else {
    FUZZ_CHECK(Json::accept(text), "accepted malformed JSON as " +
                                       Describe(*got));
    FUZZ_CHECK(fuzz::IsValidUtf8(got->Access_token),
               "access token is not UTF-8: " + fuzz::Quote(got->Access_token));
    FUZZ_CHECK(fuzz::IsValidUtf8(got->Errmsg),
               "errmsg is not UTF-8: " + fuzz::Quote(got->Errmsg));
    FUZZ_CHECK(want, "accepted as " + Describe(*got) + ", want a refusal");
    FUZZ_CHECK(got->Errcode == want->Errcode &&
                   got->Errcode_beyond == want->Errcode_beyond &&
                   got->Errmsg == want->Errmsg &&
                   got->Access_token == want->Access_token &&
                   got->Expires_in == want->Expires_in,
               "got " + Describe(*got) + ", want " + Describe(*want));

    // The same, read straight from the DOM: a lone "access_token" string
    // member is the token.
    const Json dom = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (dom.is_object() && dom.contains("access_token") &&
        dom["access_token"].is_string()) {
      size_t folding = 0;
      for (const auto& [k, v] : dom.items()) folding += FieldOf(k) == kAccessToken;
      if (folding == 1) {
        FUZZ_CHECK(got->Access_token == dom["access_token"].get<std::string>(),
                   "access token " + fuzz::Quote(got->Access_token) +
                       ", the member holds " +
                       fuzz::Quote(dom["access_token"].get<std::string>()));
      }
    }
  }

  std::string swapped(body);
  for (char& c : swapped) c = SwapFreeLetter(c);
  std::string swapped_error;
  const std::optional<Responsetoken> other =
      tavrin::DecodeResponsetoken(swapped, &swapped_error);
  FUZZ_CHECK(got.has_value() == other.has_value(),
             "swapping letters in string text changed the outcome: " +
                 fuzz::Quote(error) + " vs " + fuzz::Quote(swapped_error) +
                 " for " + fuzz::Quote(swapped));
  FUZZ_CHECK(error == swapped_error,
             "the error shows text of the body: " + fuzz::Quote(error) +
                 " vs " + fuzz::Quote(swapped_error));
  return 0;
}
