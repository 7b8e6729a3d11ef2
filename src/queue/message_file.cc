/*
 * Turns a QueuedMessage into the bytes of its file and back. Both directions handle "first-tried"
 * and then walk the same kFields table, so names and order cannot drift apart. Reading cuts one
 * field after another off the front of a view with TakeField and gives up at the first mismatch.
 */
#include "queue/message_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace tavrin {

namespace {

// The line feed belongs to the match: without it, a first line ending in "10" would pass too.
constexpr std::string_view kFormatLine = "tavrin-queue message 1\n";

// Lengths and times are written as plain decimal numbers: no sign, no
// leading zero, at most this many digits.
constexpr size_t kMaxDigits = 12;

using Field = std::pair<std::string_view, std::string QueuedMessage::*>;

// The text fields in the order they are written, after "first-tried".
constexpr std::array<Field, 8> kFields = {{
    {"dir", &QueuedMessage::dir},
    {"corpid", &QueuedMessage::corpid},
    {"user", &QueuedMessage::user},
    {"toparty", &QueuedMessage::toparty},
    {"totag", &QueuedMessage::totag},
    {"agentid", &QueuedMessage::agentid},
    {"author", &QueuedMessage::author},
    {"text", &QueuedMessage::text},
}};

// A user "ann" is written as "user 3\nann\n", an empty one as "user 0\n\n".
void AppendField(std::string* out, std::string_view name,
                 std::string_view value) {
  out->append(name);
  out->push_back(' ');
  out->append(std::to_string(value.size()));
  out->push_back('\n');
  out->append(value);
  out->push_back('\n');
}

std::optional<uint64_t> ParseNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDigits ||
      (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The checks above leave 1 to 12 digits, so from_chars can neither fail nor overflow and its
  // result needs no test.
  uint64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// Takes the field `name` from the front of `*rest`.
std::optional<std::string_view> TakeField(std::string_view* rest,
                                          std::string_view name,
                                          std::string* why) {
  const size_t eol = rest->find('\n');
  const std::string_view head = rest->substr(0, eol);
  // The space after the name must be there, so a longer name that merely begins with this one is
  // not taken for it. The size is tested before that byte is read.
  if (eol == std::string_view::npos || !head.starts_with(name) ||
      head.size() <= name.size() || head[name.size()] != ' ') {
    *why = "field " + std::string(name) + " missing";
    return std::nullopt;
  }
  const std::optional<uint64_t> length = ParseNumber(head.substr(name.size() + 1));
  if (!length) {
    *why = "field " + std::string(name) + " has a bad length";
    return std::nullopt;
  }
  rest->remove_prefix(eol + 1);
  // The value needs its closing line feed as well, hence >=: with "ann\n" left, length 3 passes
  // and length 4 does not. The test also keeps the index within the view.
  if (*length >= rest->size() || (*rest)[*length] != '\n') {
    *why = "field " + std::string(name) + " is cut short";
    return std::nullopt;
  }
  // Still a view into the caller's bytes; DecodeMessageFile copies it into the message.
  const std::string_view value = rest->substr(0, *length);
  rest->remove_prefix(*length + 1);
  return value;
}

}  // namespace

std::string EncodeMessageFile(const QueuedMessage& message) {
  std::string out(kFormatLine);
  // Only a time of zero or more, with at most 12 digits, can be read back, as ParseNumber takes no
  // sign.
  AppendField(&out, "first-tried", std::to_string(message.first_tried));
  for (const auto& [name, member] : kFields) {
    AppendField(&out, name, message.*member);
  }
  return out;
}

std::optional<QueuedMessage> DecodeMessageFile(std::string_view bytes,
                                               std::string* why) {
  if (bytes.size() > kMaxMessageFileBytes) {
    *why = "longer than a message file can be";
    return std::nullopt;
  }
  if (!bytes.starts_with(kFormatLine)) {
    *why = "not a message file of this version";
    return std::nullopt;
  }
  std::string_view rest = bytes.substr(kFormatLine.size());
  QueuedMessage message;
  const std::optional<std::string_view> first = TakeField(&rest, "first-tried", why);
  if (!first) return std::nullopt;
  const std::optional<uint64_t> time = ParseNumber(*first);
  if (!time) {
    *why = "field first-tried is not a time";
    return std::nullopt;
  }
  message.first_tried = static_cast<int64_t>(*time);
  // An empty value is accepted here, but a missing field is not: each one must be present, in
  // table order.
  for (const auto& [name, member] : kFields) {
    const std::optional<std::string_view> value = TakeField(&rest, name, why);
    if (!value) return std::nullopt;
    message.*member = std::string(*value);
  }
  if (!rest.empty()) {
    *why = "bytes after the last field";
    return std::nullopt;
  }
  // This also refuses an empty directory.
  if (!message.dir.starts_with("/")) {
    *why = "field dir is not an absolute path";
    return std::nullopt;
  }
  return message;
}

}  // namespace tavrin
