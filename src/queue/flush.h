#ifndef TAVRIN_QUEUE_FLUSH_H_
#define TAVRIN_QUEUE_FLUSH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queue/message_file.h"
#include "queue/runner.h"

namespace tavrin {

/// What a run of tavrin says about a message, and so where it goes.
enum class Verdict {
  kDelivered,        // exit 0: removed
  kNotNow,           // exit 1: not delivered, back to wait
  kOptionsRefused,   // exit 2: its options were refused; failed
  kRefused,          // exit 3: the service refused it; failed
  kMaybeDelivered,   // exit 4, any other end: held, never sent again
  kNotStarted,       // tavrin did not start: nothing was sent
};
Verdict Judge(const ChildOutcome& outcome);

/// The command line that sends `message` with the tavrin at `program`,
/// `text` its text as it is to be sent: the text on the command line, or,
/// where it cannot be an argument (a NUL byte, or too long), on standard
/// input with "-msgfile -".
struct TavrinCall {
  std::vector<std::string> argv;
  std::optional<std::string> input;
};
TavrinCall CallFor(const QueuedMessage& message, const std::string& program,
                   const std::string& text);

/// Sends the user's kept messages, oldest first, one flush at a time (a
/// second exits at once), as the class comment of Queue describes; a
/// message older than `maxage` seconds is failed as expired. Reports one
/// line per message on standard output (sent) or error (anything else).
/// Yields the exit status: 1 when the queue cannot be used, else 0.
int Flush(int64_t maxage);

/// Starts Flush(kDefaultMaxAge) in a process of its own, detached from
/// the caller (its own session, /dev/null for the standard descriptors),
/// and does not wait for it.
void StartBackgroundFlush();

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_FLUSH_H_
