// Fuzzes the INI reader and the white-space trimmer. The input is the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "ini/ini.h"

namespace {

using tavrin::IniFile;
using tavrin::TrimSpace;

// The characters that the trimmer removes, as its header lists them.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// TrimSpace must cut `s`, read as UTF-8 from the front, at character
// boundaries, dropping exactly the white space at either end: a well-formed
// white-space character goes, anything else (a stray byte included) stays.
void CheckTrim(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
             "result " + fuzz::Quote(t) + " is not part of " + fuzz::Quote(s));
  const std::string_view again = TrimSpace(t);
  FUZZ_CHECK(again.data() == t.data() && again.size() == t.size(),
             "trimming " + fuzz::Quote(t) + " again gave " + fuzz::Quote(again));

  const size_t begin = static_cast<size_t>(t.data() - s.data());
  const size_t end = begin + t.size();
  bool begin_found = false;
  bool end_found = end == s.size();
  bool first_inside = true;
  const fuzz::Utf8Unit* last_inside = nullptr;
  const std::vector<fuzz::Utf8Unit> units = fuzz::ReadUnits(s);
  for (const fuzz::Utf8Unit& u : units) {
    if (u.start == begin) begin_found = true;
    if (u.start == end) end_found = true;
    const bool inside = u.start >= begin && u.start < end;
    FUZZ_CHECK(u.start >= end || u.start + u.len <= end,
               "result of trimming " + fuzz::Quote(s) +
                   " ends inside a character");
    if (!inside) {
      FUZZ_CHECK(u.cp != fuzz::kInvalid && IsWhiteSpace(u.cp),
                 "trimming " + fuzz::Quote(s) + " dropped non-space bytes at " +
                     std::to_string(u.start));
      continue;
    }
    if (first_inside) {
      FUZZ_CHECK(u.cp == fuzz::kInvalid || !IsWhiteSpace(u.cp),
                 "trimming " + fuzz::Quote(s) + " kept leading white space");
      first_inside = false;
    }
    last_inside = &u;
  }
  if (!t.empty()) {
    FUZZ_CHECK(begin_found && end_found,
               "result of trimming " + fuzz::Quote(s) +
                   " is not cut at character boundaries");
    FUZZ_CHECK(last_inside != nullptr && (last_inside->cp == fuzz::kInvalid ||
                                          !IsWhiteSpace(last_inside->cp)),
               "trimming " + fuzz::Quote(s) + " kept trailing white space");
  }
}

void CheckValue(std::string_view text, std::string_view section,
                std::string_view key, const std::optional<std::string>& v) {
  if (!v || v->empty()) return;
  const std::string where =
      " for [" + fuzz::Quote(section) + "] " + fuzz::Quote(key);
  FUZZ_CHECK(v->find('\n') == std::string::npos,
             "value " + fuzz::Quote(*v) + " holds a line feed" + where);
  FUZZ_CHECK(!IsAsciiSpace(v->front()) && !IsAsciiSpace(v->back()),
             "value " + fuzz::Quote(*v) + " is not trimmed" + where);
  FUZZ_CHECK(text.find(*v) != std::string_view::npos,
             "value " + fuzz::Quote(*v) + " is not in the file" + where);
}

// Every "\n" of `text` written as "\r\n".
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Names to look up: what the lines hold between brackets and before "=",
  // trimmed and not, plus names that are surely absent.
  std::vector<std::string_view> sections = {"tavrin", ""};
  std::vector<std::string_view> keys = {"corpid", "corpsecret", "", "\x01"};
  CheckTrim(text);
  for (std::string_view rest = text; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    CheckTrim(line);
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && sections.size() < 12) {
      const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
      CheckTrim(inner);
      sections.push_back(inner);
      sections.push_back(TrimSpace(inner));
    }
    const size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos && keys.size() < 16) {
      CheckTrim(trimmed.substr(0, eq));
      CheckTrim(trimmed.substr(eq + 1));
      keys.push_back(trimmed.substr(0, eq));
      keys.push_back(TrimSpace(trimmed.substr(0, eq)));
    }
  }

  const IniFile ini = IniFile::Parse(text);
  const IniFile crlf = IniFile::Parse(WithCrLf(text));
  for (std::string_view section : sections) {
    // A section takes part in lookups or not, whatever the key.
    const bool present = ini.Get(section, "\x02" "absent").has_value();
    for (std::string_view key : keys) {
      const std::optional<std::string> v = ini.Get(section, key);
      FUZZ_CHECK(v.has_value() == present,
                 "section [" + fuzz::Quote(section) +
                     "] is found for one key but not for another");
      CheckValue(text, section, key, v);
      // Line ends written as CR LF read the same.
      FUZZ_CHECK(crlf.Get(section, key) == v,
                 "CR LF line ends change [" + fuzz::Quote(section) + "] " +
                     fuzz::Quote(key));
    }
  }

  // A later section of a name that already holds keys changes nothing; one
  // of a new name takes part in lookups.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    const std::string_view section = *it;
    if (TrimSpace(section) != section) continue;  // would read back trimmed
    const std::string more = std::string(text) + "\n[" + std::string(section) +
                             "]\nappended = late\n";
    const IniFile after = IniFile::Parse(more);
    const bool present = ini.Get(section, "\x02" "absent").has_value();
    FUZZ_CHECK(after.Get(section, "appended") ==
                   (present ? ini.Get(section, "appended") : std::optional<std::string>("late")),
               "a second [" + fuzz::Quote(section) + "] was read");
    for (std::string_view key : keys) {
      if (present) {
        FUZZ_CHECK(after.Get(section, key) == ini.Get(section, key),
                   "a second [" + fuzz::Quote(section) + "] changed " +
                       fuzz::Quote(key));
      }
    }
    break;  // one is enough per input
  }
  return 0;
}
