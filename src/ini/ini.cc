#include "ini/ini.h"

#include "text/utf8.h"

namespace tavrin {

namespace {

bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  size_t len = Utf8SequenceLength(s, 0);
  return len != 0 && IsSpace(Utf8Decode(s, 0, len)) ? len : 0;
}

// Length of the white-space character that `s` ends with, or 0.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most four bytes; try each possible start.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    size_t start = s.size() - len;
    if (Utf8SequenceLength(s, start) == len) {
      return IsSpace(Utf8Decode(s, start, len)) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // The section that key lines go to now; null while they are skipped
  // (before the first header, or in a later section of a name taken).
  Section* current = nullptr;
  std::string current_name;
  bool current_open = false;  // a header was seen and its name not taken

  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current_name = TrimSpace(line.substr(1, line.size() - 2));
      current = nullptr;
      // A name already holding key lines is taken: this one is ignored.
      current_open = ini.sections_.find(current_name) == ini.sections_.end();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // not a key line
    if (current == nullptr) {
      if (!current_open) continue;
      current = &ini.sections_[current_name];
    }
    (*current)[std::string(TrimSpace(line.substr(0, eq)))] =
        TrimSpace(line.substr(eq + 1));
  }
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section,
                                        std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

}  // namespace tavrin
