#ifndef TAVRIN_QUEUE_SEND_H_
#define TAVRIN_QUEUE_SEND_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"
#include "queue/options.h"

namespace tavrin {

/// Sends as tavrin does: runs the tavrin beside tavrin-queue (see
/// OwnDirectory) with `args` as they were given, passing its output and
/// exit status on, but for a message it knows was not delivered (exit 1):
/// that one is kept in the queue, said in one line, and the exit status
/// is 0. `argv0` is tavrin-queue's argument zero; `reporter` knows the
/// secrets of `command`. Yields the exit status.
int SendOrKeep(const QueueCommand& command,
               const std::vector<std::string>& args, std::string_view argv0,
               const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_SEND_H_
