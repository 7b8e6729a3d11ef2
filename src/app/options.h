#ifndef TAVRIN_APP_OPTIONS_H_
#define TAVRIN_APP_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"
#include "common/settings.h"

namespace tavrin {

/// The outcome of reading the command line: settings to run with, the text
/// for standard error and the exit status to end with at once, or the word
/// to print the version.
struct CommandLine {
  Settings settings;
  std::optional<int> exit_status;  // set when the process must end now
  std::string diagnostics;         // for standard error when it ends
  bool version = false;  // -version was given: print VersionText(), end
  /// Where in the arguments each value of -corpsecret stood (views into the
  /// argument texts given to ParseCommandLine).
  std::vector<std::string_view> secret_sources;
  /// The arguments left after the options (after "--", or from the first
  /// argument that is not an option on), which the run ignores; every
  /// value of -corpsecret given is masked in them.
  std::vector<std::string> ignored;
  /// The path given with -msgfile: the file that holds the message ("-":
  /// standard input), read by ReadMessageFileOption. Never given with -msg.
  std::optional<std::string> msgfile;
};

/// Parses `args` (the arguments after argument zero) into the settings.
/// `program` is argument zero as received, shown in the usage listing.
CommandLine ParseCommandLine(std::string_view program,
                             const std::vector<std::string_view>& args);

/// Reads the file that `command` names with -msgfile, if any, unless the
/// process ends already: its text (see ReadMessageFile) becomes the
/// message. Where it cannot be read, or is too long, the process ends as on
/// any command-line error, with the line 'invalid value "PATH" for flag
/// -msgfile: REASON' (every secret masked) and the usage listing of
/// `program`. `stdin_closed`: standard input was closed at the start. Called
/// before the secrets' places in the arguments are overwritten.
void ReadMessageFileOption(std::string_view program, bool stdin_closed,
                           CommandLine* command);

/// The most of the quoted list of ignored arguments that
/// IgnoredArgumentsLine shows.
inline constexpr size_t kShownIgnoredBytes = 200;

/// The line that says that `ignored` (not empty) were left after the
/// options and ignored: "tavrin: ignored N argument(s) after the options:"
/// and each argument in double quotes ('"' and '\\' in it escaped with a
/// backslash), then a hint to quote a value of several words. Every secret
/// `reporter` knows is masked, and so is the value of an argument that
/// spells "corpsecret" (what follows the spelling, or the next argument
/// when nothing does); then the list is cut to kShownIgnoredBytes, never
/// inside a UTF-8 sequence, with "…" where it was cut. Control characters
/// are left for the reporter to show.
std::string IgnoredArgumentsLine(const std::vector<std::string>& ignored,
                                 const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_APP_OPTIONS_H_
