#ifndef TAVRIN_INI_INI_H_
#define TAVRIN_INI_INI_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// Strips leading and trailing Unicode white space (U+0009-U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000) from UTF-8 text. A byte-order mark is not white space.
std::string_view TrimSpace(std::string_view s);

/// An INI file as read: lines split at line feeds and stripped of white
/// space; empty lines and lines starting with "#" skipped; "[name]" opens a
/// section; other lines are "key = value", split at the first "=", quotes
/// and trailing comments kept in the value. A section takes part in lookups
/// once it holds a key line, and of several sections of one name only the
/// first to hold one does. Lines of any other shape, and key lines before
/// the first section header, are skipped.
class IniFile {
 public:
  static IniFile Parse(std::string_view text);

  /// The value of `key` in `section`: nothing when no such section takes
  /// part in lookups, the empty text when it lacks the key.
  std::optional<std::string> Get(std::string_view section,
                                 std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace tavrin

#endif  // TAVRIN_INI_INI_H_
