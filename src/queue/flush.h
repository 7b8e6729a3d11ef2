#ifndef TAVRIN_QUEUE_FLUSH_H_
#define TAVRIN_QUEUE_FLUSH_H_

#include <cstdint>

#include "common/report.h"

namespace tavrin {

/// Sends the kept messages of every queue of the user (see
/// OpenUserQueues), oldest first across them by when each was first tried
/// (within a queue, in the order kept), each queue by one flush at a time:
/// a queue whose flush lock another process holds is left to it. A
/// message older than `maxage` seconds is failed as expired. Stops at the
/// first message not delivered: the service is still away. Reports one
/// line per message on standard output (sent) or through `reporter`
/// (anything else). Yields the exit status: 1 when a queue cannot be used,
/// else 0.
int Flush(int64_t maxage, const Reporter& reporter);

/// Starts Flush(kDefaultMaxAge) in a process of its own, detached from
/// the caller (its own session, /dev/null for the standard descriptors),
/// and does not wait for it.
void StartBackgroundFlush(const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_FLUSH_H_
