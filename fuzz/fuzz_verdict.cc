// Fuzzes the reader of the service's verdict on a message. The input is the
// answer's body.
//
// A whole answer is checked against a second reading through nlohmann::json's
// DOM parser, where that reading is unambiguous (the top-level object names
// "errcode" and "errmsg" at most once each, and writes no key with escapes).
// Every cut of the answer, as the time limit or a closed connection leaves
// it, may only lose members: its verdict is none, or the whole answer's.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "message/verdict.h"

namespace {

using Json = nlohmann::json;
using tavrin::ReadVerdict;
using tavrin::Verdict;

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string Describe(const Verdict& v) {
  return "errcode \"" + v.errcode + "\", errmsg " +
         (v.errmsg ? "\"" + *v.errmsg + "\"" : std::string("none"));
}

// The integer that follows `key` and a ":" in `text`, as written, or the
// empty text when what follows is not an integer (a fraction, an exponent).
std::string IntegerAfter(std::string_view text, std::string_view key) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  size_t at = text.find(key) + key.size();
  while (at < text.size() && (space(text[at]) || text[at] == ':')) ++at;
  const size_t start = at;
  if (at < text.size() && text[at] == '-') ++at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at < text.size() && (text[at] == '.' || text[at] == 'e' ||
                           text[at] == 'E')) {
    return {};
  }
  return std::string(text.substr(start, at - start));
}

// The verdict a whole answer must have, when the DOM reading settles it.
std::optional<Verdict> Expected(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  if (Count(text, "\"errcode\"") > 1 || Count(text, "\"errmsg\"") > 1) {
    return std::nullopt;
  }
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Text that is not JSON has a verdict up to its first fault, which the
  // DOM reading does not tell.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  Verdict v;
  if (!doc.is_object()) return v;
  if (auto it = doc.find("errcode"); it != doc.end()) {
    if (it->is_number_unsigned()) {
      v.errcode = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      v.errcode = std::to_string(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
      // Beyond 64 bits, an integer is read as a float: it counts as
      // written. The key is named once, so this is its value.
      v.errcode = IntegerAfter(text, "\"errcode\"");
    }
  }
  if (auto it = doc.find("errmsg"); it != doc.end() && it->is_string()) {
    v.errmsg = it->get<std::string>();
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Verdict whole = ReadVerdict(text);
  if (std::optional<Verdict> expected = Expected(text)) {
    FUZZ_CHECK(whole.errcode == expected->errcode &&
                   whole.errmsg == expected->errmsg,
               Describe(whole) + " where the DOM reads " +
                   Describe(*expected));
  }
  FUZZ_CHECK(whole.Refused() == (!whole.errcode.empty() &&
                                 whole.errcode != "0"),
             Describe(whole));

  // Cuts: every one of a short answer, a spread of a long one. A cut may
  // lose the members after it, and one waiting for its "," or "}", no more.
  const bool single = Count(text, "\"errcode\"") <= 1 &&
                      Count(text, "\"errmsg\"") <= 1 &&
                      text.find('\\') == std::string::npos;
  const size_t step = size <= 256 ? 1 : size / 64;
  for (size_t cut = 0; cut < size; cut += step) {
    const Verdict part = ReadVerdict(std::string_view(text).substr(0, cut));
    if (!single) continue;
    FUZZ_CHECK(part.errcode.empty() || part.errcode == whole.errcode,
               "cut at " + std::to_string(cut) + ": " + Describe(part) +
                   ", whole: " + Describe(whole));
    FUZZ_CHECK(!part.errmsg || part.errmsg == whole.errmsg,
               "cut at " + std::to_string(cut) + ": " + Describe(part) +
                   ", whole: " + Describe(whole));
  }
  return 0;
}
