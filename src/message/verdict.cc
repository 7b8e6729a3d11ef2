#include "message/verdict.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>

namespace tavrin {

namespace {

using Json = nlohmann::json;

// A pointer into the answer that keeps, where `read` points, how far the
// parser has read: the parser's events say what arrived, not where it ends.
class ReadingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadingIterator(const char* at, const char** read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  ReadingIterator& operator++() {
    *read_ = ++at_;
    return *this;
  }
  ReadingIterator operator++(int) {
    ReadingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReadingIterator& other) const {
    return at_ == other.at_;
  }

 private:
  const char* at_;
  const char** read_;
};

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A JSON number's text that is an integer: no fraction, no exponent.
bool IsInteger(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Follows the parser's events and keeps the members of the top-level
// object that make the verdict. A member's value waits in `pending_` until
// the "," or "}" after it shows it arrived whole.
class VerdictSax : public nlohmann::json_sax<Json> {
 public:
  // `answer` is what is parsed; `read` is kept by its ReadingIterator.
  VerdictSax(std::string_view answer, const char* const* read, Verdict* out)
      : answer_(answer), read_(read), out_(out) {}

  bool null() override {
    Scalar(Member::kNone);  // a null member changes nothing
    return true;
  }
  bool boolean(bool) override { return Scalar(Member::kOther); }
  bool number_integer(number_integer_t v) override {
    return Number(Member::kInteger, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Number(Member::kInteger, std::to_string(v));
  }
  // An integer beyond 64 bits reaches the parser's events as a float; its
  // text, as written, tells it from a number with a fraction or exponent.
  bool number_float(number_float_t, const string_t& text) override {
    const bool integer = IsInteger(text);
    return Number(integer ? Member::kInteger : Member::kOther,
                  integer ? text : std::string());
  }
  bool string(string_t& v) override {
    return Value(Member::kText, std::move(v));
  }
  bool binary(binary_t&) override { return Scalar(Member::kOther); }
  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    Commit();  // a "," came before this key
    key_ = k == "errcode"  ? Key::kErrcode
           : k == "errmsg" ? Key::kErrmsg
                           : Key::kNone;
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& e) override {
    // An integer too long even for a double (past 1.8e308) ends the
    // parse, as no other number does: as a code it counts all the same,
    // when it arrived whole. What follows it is lost.
    constexpr int kNumberOverflow = 406;
    if (e.id == kNumberOverflow && depth_ == 1 && key_ == Key::kErrcode &&
        IsInteger(last_token)) {
      Number(Member::kInteger, last_token);
    }
    // The answer ends here, cut short or spoilt: the member waiting counts
    // if a "," or "}" followed its value before that.
    if (pending_.key != Key::kNone) {
      size_t at = pending_.end;
      while (at < answer_.size() && IsJsonSpace(answer_[at])) ++at;
      if (at < answer_.size() && (answer_[at] == ',' || answer_[at] == '}')) {
        Commit();
      }
    }
    return false;  // nothing after the fault counts
  }

 private:
  enum class Key { kNone, kErrcode, kErrmsg };
  enum class Member { kNone, kInteger, kText, kOther };
  struct Pending {
    Key key = Key::kNone;
    Member member = Member::kNone;
    std::string value;
    size_t end = 0;  // where the value ended in the answer
  };

  size_t Read() const { return static_cast<size_t>(*read_ - answer_.data()); }

  // A value of the top-level object's member `key_`, when it is one of
  // ours, waits to be committed. What each key takes: an integer code, a
  // text message; anything else undoes what an earlier member of the same
  // key gave, and a null changes nothing.
  bool Value(Member member, std::string value, size_t end) {
    if (depth_ == 0) return false;  // not an object: no verdict
    if (depth_ == 1 && key_ != Key::kNone) {
      const bool fits = member == Member::kNone ||
                        (key_ == Key::kErrcode && member == Member::kInteger) ||
                        (key_ == Key::kErrmsg && member == Member::kText);
      pending_ = {key_, fits ? member : Member::kOther, std::move(value), end};
      key_ = Key::kNone;
    }
    return true;
  }
  bool Value(Member member, std::string value) {
    return Value(member, std::move(value), Read());
  }
  bool Scalar(Member member) { return Value(member, {}); }

  // The parser has read one character past a number, unless the number ran
  // to the end of the answer: a number ends with a digit.
  bool Number(Member member, std::string text) {
    size_t end = Read();
    const char last = end > 0 ? answer_[end - 1] : '0';
    if (last < '0' || last > '9') --end;
    return Value(member, std::move(text), end);
  }

  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;  // not an object: no verdict
    if (depth_ == 1 && key_ != Key::kNone) {
      pending_ = {key_, Member::kOther, {}, 0};
      key_ = Key::kNone;
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 0) {
      Commit();  // the "}" of the top-level object
    } else if (depth_ == 1 && pending_.key != Key::kNone) {
      pending_.end = Read();  // a member's object or array value ended
    }
    return true;
  }

  void Commit() {
    Pending p = std::move(pending_);
    pending_ = {};
    if (p.member == Member::kNone) return;
    if (p.key == Key::kErrcode) {
      out_->errcode = p.member == Member::kInteger ? std::move(p.value) : "";
    } else if (p.key == Key::kErrmsg) {
      if (p.member == Member::kText) {
        out_->errmsg = std::move(p.value);
      } else {
        out_->errmsg.reset();
      }
    }
  }

  std::string_view answer_;
  const char* const* read_;
  Verdict* out_;
  int depth_ = 0;
  Key key_ = Key::kNone;
  Pending pending_;
};

}  // namespace

Verdict ReadVerdict(std::string_view answer) {
  Verdict verdict;
  const char* read = answer.data();
  VerdictSax sax(answer, &read, &verdict);
  Json::sax_parse(ReadingIterator(answer.data(), &read),
                  ReadingIterator(answer.data() + answer.size(), &read), &sax,
                  Json::input_format_t::json, /*strict=*/true);
  return verdict;
}

std::string RefusalMessage(const Verdict& verdict, const Reporter& reporter) {
  return RefusalLine("message", verdict.errcode, verdict.errmsg.value_or(""),
                     reporter);
}

}  // namespace tavrin
