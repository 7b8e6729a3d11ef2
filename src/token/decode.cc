#include "token/decode.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace tavrin {

namespace {

using Json = nlohmann::json;

enum class Field { kNone, kErrcode, kErrmsg, kAccessToken, kExpiresIn };

struct FieldName {
  std::string_view exact;
  std::string_view folded;
  Field field;
};

constexpr FieldName kFields[] = {
    {"Errcode", "errcode", Field::kErrcode},
    {"Errmsg", "errmsg", Field::kErrmsg},
    {"Access_token", "access_token", Field::kAccessToken},
    {"Expires_in", "expires_in", Field::kExpiresIn},
};

// True when `key` equals the lower-case ASCII `name` under Unicode simple
// case folding. Besides the ASCII letters, only KELVIN SIGN (folds to k) and
// LATIN SMALL LETTER LONG S (folds to s) fold onto ASCII.
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    size_t len = Utf8SequenceLength(key, i);
    if (len == 0) return false;
    char32_t r = Utf8Decode(key, i, len);
    i += len;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
      if (r != static_cast<char32_t>(want)) return false;
    } else if (!((r == 0x212A && want == 'k') || (r == 0x017F && want == 's'))) {
      return false;
    }
  }
  return i == key.size();
}

Field FieldFor(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.exact) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (FoldEquals(key, f.folded)) return f.field;
  }
  return Field::kNone;
}

// Fills a Responsetoken from parser events. The first type mismatch is kept
// and parsing goes on, so a syntax error later in the body still wins.
class TokenSax : public nlohmann::json_sax<Json> {
 public:
  explicit TokenSax(Responsetoken* out) : out_(out) {}

  bool null() override {
    Value();
    return true;
  }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t v) override {
    return Integer("number", v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(
                std::numeric_limits<std::int64_t>::max())) {
      return Beyond64Bits(std::to_string(v));
    }
    return Integer("number", static_cast<std::int64_t>(v));
  }
  // An integer beyond 64 bits reaches the parser's events as a float; its
  // text, as written, tells it from a number with a fraction or exponent.
  bool number_float(number_float_t, const string_t& raw) override {
    if (IsInteger(raw)) return Beyond64Bits(raw);
    return Scalar("number " + raw);
  }
  bool string(string_t& v) override {
    Field f = Value();
    if (f == Field::kErrmsg) {
      out_->Errmsg = std::move(v);
    } else if (f == Field::kAccessToken) {
      out_->Access_token = std::move(v);
    } else if (f != Field::kNone) {
      Mismatch("string", f);
    } else if (depth_ == 0) {
      TopMismatch("string");
    }
    return true;
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FieldFor(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    syntax_error_ = e.what();
    return false;
  }

  const std::string& syntax_error() const { return syntax_error_; }
  const std::string& type_error() const { return type_error_; }

 private:
  static bool IsInteger(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }

  // An integer that no int64 field holds. As the error code, it is kept
  // as written, and the caller decides; anywhere else it is a mismatch.
  bool Beyond64Bits(const std::string& text) {
    if (depth_ == 1 && top_is_object_ && field_ == Field::kErrcode) {
      Value();
      out_->Errcode = 0;
      out_->Errcode_beyond = text;
      return true;
    }
    return Scalar("number " + text);
  }

  // The field that the value now arriving fills, if any; consumes the key.
  Field Value() {
    if (depth_ != 1 || !top_is_object_) return Field::kNone;
    Field f = field_;
    field_ = Field::kNone;
    return f;
  }

  bool Integer(const std::string& kind, std::int64_t v) {
    Field f = Value();
    if (f == Field::kErrcode) {
      out_->Errcode = v;
      out_->Errcode_beyond.clear();
    } else if (f == Field::kExpiresIn) {
      out_->Expires_in = v;
    } else if (f != Field::kNone) {
      Mismatch(kind, f);
    } else if (depth_ == 0) {
      TopMismatch(kind);
    }
    return true;
  }

  bool Scalar(const std::string& kind) {
    Field f = Value();
    if (f != Field::kNone) Mismatch(kind, f);
    if (depth_ == 0) TopMismatch(kind);
    return true;
  }

  bool Open(const char* kind) {
    if (depth_ == 0) {
      top_is_object_ = std::string_view(kind) == "object";
      if (!top_is_object_) TopMismatch(kind);
    } else {
      Field f = Value();
      if (f != Field::kNone) Mismatch(kind, f);
    }
    ++depth_;
    return true;
  }

  void Mismatch(const std::string& kind, Field f) {
    if (!type_error_.empty()) return;
    const char* name = "";
    const char* type = "";
    for (const FieldName& n : kFields) {
      if (n.field == f) name = n.folded.data();
    }
    type = (f == Field::kErrmsg || f == Field::kAccessToken) ? "string"
                                                             : "int64";
    type_error_ = "cannot decode " + kind + " into field " + name +
                  " of type " + type;
  }

  void TopMismatch(const std::string& kind) {
    if (type_error_.empty()) {
      type_error_ = "cannot decode " + kind + " into the token answer object";
    }
  }

  Responsetoken* out_;
  int depth_ = 0;
  bool top_is_object_ = false;
  Field field_ = Field::kNone;
  std::string syntax_error_;
  std::string type_error_;
};

// The parser's message without its internal prefix, and without the text it
// last read and everything after it: that text comes from the body, may be
// part of a token, and has no delimiter the body cannot forge.
std::string CleanSyntaxError(std::string what) {
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  size_t at = what.find("; last read: '");
  if (at != std::string::npos) what.erase(at);
  return what;
}

}  // namespace

std::optional<Responsetoken> DecodeResponsetoken(std::string_view body,
                                                 std::string* error) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (body.starts_with("\xEF\xBB\xBF")) {
    *error = "invalid character U+FEFF (byte-order mark) at the start";
    return std::nullopt;
  }
  const std::string text = Utf8Scrub(body);
  Responsetoken record;
  TokenSax sax(&record);
  const bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || !sax.syntax_error().empty()) {
    *error = CleanSyntaxError(sax.syntax_error());
    if (error->empty()) *error = "malformed JSON";
    return std::nullopt;
  }
  if (!sax.type_error().empty()) {
    *error = sax.type_error();
    return std::nullopt;
  }
  // Beside a token, a code that no int64 holds is an answer of a shape
  // the program does not know.
  if (!record.Errcode_beyond.empty() && !record.Access_token.empty()) {
    *error = "cannot decode number " + record.Errcode_beyond +
             " into field errcode of type int64";
    return std::nullopt;
  }
  return record;
}

}  // namespace tavrin
