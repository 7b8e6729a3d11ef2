// Helpers shared by the fuzz targets: a property check that stops the run
// with a message, and a UTF-8 decoder written apart from src/text/utf8.cc so
// that the targets do not judge the code with its own logic.

#ifndef TAVRIN_FUZZ_FUZZ_UTIL_H_
#define TAVRIN_FUZZ_FUZZ_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Aborts, which libFuzzer records as a crash and saves the input, when a
// property does not hold.
#define FUZZ_CHECK(cond, what)                                         \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "\n*** property failed at %s:%d: %s\n    %s\n", \
                   __FILE__, __LINE__, #cond, std::string(what).c_str()); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

namespace fuzz {

// One step of reading UTF-8 from the front: a well-formed character (its code
// point), or a single byte that does not begin one (code point kInvalid).
struct Utf8Unit {
  size_t start;
  size_t len;
  char32_t cp;
};
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Reads the unit at s[i]. Well-formed means the shortest form of a scalar
// value: no surrogates, nothing above U+10FFFF, no cut-off sequences.
inline Utf8Unit ReadUnit(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t cp;
  char32_t min;
  if (b < 0x80) return {i, 1, b};
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {i, 1, kInvalid};
  }
  if (s.size() - i < n) return {i, 1, kInvalid};
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {i, 1, kInvalid};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {i, 1, kInvalid};
  }
  return {i, n, cp};
}

inline std::vector<Utf8Unit> ReadUnits(std::string_view s) {
  std::vector<Utf8Unit> units;
  for (size_t i = 0; i < s.size(); i += units.back().len) {
    units.push_back(ReadUnit(s, i));
  }
  return units;
}

inline bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Unit u = ReadUnit(s, i);
    if (u.cp == kInvalid) return false;
    i += u.len;
  }
  return true;
}

// `s` with each byte that does not begin a well-formed character replaced by
// U+FFFD.
inline std::string Scrub(std::string_view s) {
  std::string out;
  for (const Utf8Unit& u : ReadUnits(s)) {
    if (u.cp == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, u.start, u.len);
    }
  }
  return out;
}

// Printable form of arbitrary bytes for failure messages.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Splits at NUL bytes; n NULs give n + 1 pieces.
inline std::vector<std::string_view> SplitAtNul(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t nul = s.find('\0');
    parts.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    s.remove_prefix(nul + 1);
  }
}

}  // namespace fuzz

#endif  // TAVRIN_FUZZ_FUZZ_UTIL_H_
