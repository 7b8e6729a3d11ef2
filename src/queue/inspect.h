#ifndef TAVRIN_QUEUE_INSPECT_H_
#define TAVRIN_QUEUE_INSPECT_H_

#include <cstdint>
#include <string>

#include "common/report.h"

namespace tavrin {

/// What a look at the queue found.
struct QueueCounts {
  int waiting = 0;  // kept, to be sent (or being sent)
  int held = 0;
  int failed = 0;
  int64_t oldest = 0;  // age of the oldest waiting message, seconds
};

/// The monitoring plugin's verdict on `counts`: exit status (0 OK,
/// 1 WARNING, 2 CRITICAL) and its one line with performance data. WARNING
/// when the oldest waiting message is older than `warn` seconds or any
/// message is held or failed; CRITICAL when it is older than `crit`.
struct CheckLine {
  int status;
  std::string line;
};
CheckLine JudgeQueue(const QueueCounts& counts, int64_t warn, int64_t crit);

/// -list: one line per kept, held and failed message of every queue of the
/// user on standard output, the lines of each queue after its directory's
/// where the user has more than one.
int ListQueue(const Reporter& reporter);

/// -check: the monitoring plugin, on every queue of the user; UNKNOWN (3)
/// when one cannot be looked at.
int CheckQueue(int64_t warn, int64_t crit, const Reporter& reporter);

/// -forget ID: removes a held or failed message. Where more than one queue
/// of the user has one of that ID, it is named "DIR/ID", DIR one of the
/// user's queue directories.
int ForgetMessage(const std::string& name, const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_INSPECT_H_
