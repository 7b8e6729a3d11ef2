#ifndef TAVRIN_APP_OPTIONS_H_
#define TAVRIN_APP_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace tavrin {

/// The outcome of reading the command line: either settings to run with, or
/// the text for standard error and the exit status to end with at once.
struct CommandLine {
  Settings settings;
  std::optional<int> exit_status;  // set when the process must end now
  std::string diagnostics;         // for standard error when it ends
  /// Where in the arguments each value of -corpsecret stood (views into the
  /// argument texts given to ParseCommandLine).
  std::vector<std::string_view> secret_sources;
};

/// Parses `args` (the arguments after argument zero) into the settings.
/// `program` is argument zero as received, shown in the usage listing.
CommandLine ParseCommandLine(std::string_view program,
                             const std::vector<std::string_view>& args);

}  // namespace tavrin

#endif  // TAVRIN_APP_OPTIONS_H_
