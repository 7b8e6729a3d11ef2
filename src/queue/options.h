#ifndef TAVRIN_QUEUE_OPTIONS_H_
#define TAVRIN_QUEUE_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "queue/age.h"

namespace tavrin {

/// What tavrin-queue was asked to do.
enum class QueueMode { kSend, kFlush, kList, kCheck, kForget };

/// The command line read. A send takes tavrin's own options; the other
/// modes are named by their first argument.
struct QueueCommand {
  QueueMode mode = QueueMode::kSend;
  std::optional<int> exit_status;  // set when the process must end now
  std::string diagnostics;         // for standard error when it ends

  // kSend: tavrin's options as tavrin reads them. `understood` is false
  // when tavrin will refuse the command line (it says why itself).
  bool understood = false;
  Settings settings;
  std::optional<std::string> msgfile;  // -msgfile's value, when given
  /// Where in the arguments each value of -corpsecret stood.
  std::vector<std::string_view> secret_sources;

  int64_t maxage = kDefaultMaxAge;  // kFlush: seconds
  int64_t warn = 10 * 60;      // kCheck: seconds
  int64_t crit = 60 * 60;      // kCheck: seconds
  std::string id;              // kForget
};

/// Reads `args` (the arguments after argument zero).
QueueCommand ParseQueueCommand(const std::vector<std::string_view>& args);

/// A duration as -maxage takes it: a whole number of seconds, or of the
/// unit after it ("s", "m", "h", "d"), more than zero.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_OPTIONS_H_
