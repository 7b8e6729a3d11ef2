#ifndef TAVRIN_FLAGS_FLAGS_H_
#define TAVRIN_FLAGS_FLAGS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

/// A set of string-valued command-line options with single- or double-dash
/// syntax ("-name value", "-name=value", "--name=value"). Parsing stops at
/// "--" or at the first argument that is not an option. Unless options of
/// those names are registered, "-h" and "-help" ask for the usage listing
/// and "-version" for the version, with or without "=value": parsing stops
/// there, and what follows is not looked at.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string help;
    std::string* target;  // receives the value; not owned
    bool listed = true;   // shown in the usage listing
  };

  enum class Outcome {
    kOk,       // every option was valid
    kError,    // a syntax error: `error()` holds the line to show
    kHelp,     // -h or -help was given
    kVersion,  // -version was given
  };

  /// Registers an option whose value is written to `*target`.
  void String(std::string name, std::string help, std::string* target);

  /// Registers an option like String, left out of the usage listing.
  void Unlisted(std::string name, std::string* target);

  /// Parses `args` (the arguments after argument zero). On kError the first
  /// line to show is in `error()`; on kOk the remaining arguments (those after
  /// the end of options) are in `rest()`.
  Outcome Parse(const std::vector<std::string_view>& args);

  const std::string& error() const { return error_; }
  const std::vector<std::string_view>& rest() const { return rest_; }

  /// Every value taken by the last Parse, in order, as (option name, view
  /// of the argument text the value came from).
  const std::vector<std::pair<std::string_view, std::string_view>>& values()
      const {
    return values_;
  }

  /// The usage listing: "Usage of <program>:" and a block per listed option
  /// in ascending byte order of the names. Every line ends with a line feed.
  std::string Usage(std::string_view program) const;

 private:
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string_view> rest_;
  std::vector<std::pair<std::string_view, std::string_view>> values_;
};

}  // namespace tavrin

#endif  // TAVRIN_FLAGS_FLAGS_H_
