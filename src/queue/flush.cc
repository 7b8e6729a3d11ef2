#include "queue/flush.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "queue/age.h"
#include "queue/flusher.h"
#include "queue/user_queues.h"

namespace tavrin {

namespace {

// The line that stops a flush when the service is still away: how many
// messages wait, and where.
std::string StillAwayLine(const std::string& cause,
                          const std::vector<QueueFlusher>& flushers) {
  size_t waiting = 0;
  std::string places;
  for (const QueueFlusher& flusher : flushers) {
    const size_t here = flusher.queue().Names(State::kNew).size();
    if (here == 0) continue;
    waiting += here;
    places += (places.empty() ? "" : " and ") + flusher.queue().path();
  }
  return "tavrin-queue: not delivered now (" + cause +
         "): " + std::to_string(waiting) +
         (waiting == 1 ? " message waits" : " messages wait") + " in " +
         places + ", sent again at the next flush";
}

}  // namespace

int Flush(int64_t maxage, const Reporter& reporter) {
  int status = 0;
  std::set<std::string> unusable;
  std::vector<QueueFlusher> flushers;
  for (UserQueue& found : OpenUserQueues()) {
    std::string why = found.refusal;
    UniqueFd lock;
    if (found.queue) lock = found.queue->TryFlushLock(&why);
    if (!lock) {
      // Nothing said: another flush is at work on it.
      if (why.empty()) continue;
      reporter.Report("tavrin-queue: cannot flush: " + why);
      status = kExitFailed;
      continue;
    }
    flushers.emplace_back(std::move(*found.queue), std::move(lock), maxage,
                          reporter, &unusable);
  }
  for (QueueFlusher& flusher : flushers) flusher.Start();
  for (;;) {
    // The queue whose next message was first tried earliest; the first
    // of the queues on a tie.
    QueueFlusher* next = nullptr;
    int64_t earliest = 0;
    for (QueueFlusher& flusher : flushers) {
      const std::optional<int64_t> first_tried = flusher.Next();
      if (first_tried && (next == nullptr || *first_tried < earliest)) {
        next = &flusher;
        earliest = *first_tried;
      }
    }
    if (next == nullptr) break;
    if (const std::optional<std::string> cause = next->SendNext()) {
      reporter.Report(StillAwayLine(*cause, flushers));
      break;
    }
  }
  for (const QueueFlusher& flusher : flushers) {
    if (flusher.broken()) status = kExitFailed;
  }
  return status;
}

void StartBackgroundFlush(const Reporter& reporter) {
  const pid_t child = ::fork();
  if (child < 0) return;  // the next flush sends them
  if (child > 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The first child starts a session and leaves at once; its child, which
  // no terminal or caller's pipe holds, flushes.
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  ::_exit(Flush(kDefaultMaxAge, reporter));
}

}  // namespace tavrin
