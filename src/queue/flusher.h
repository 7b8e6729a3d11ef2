#ifndef TAVRIN_QUEUE_FLUSHER_H_
#define TAVRIN_QUEUE_FLUSHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/report.h"
#include "platform/fs.h"
#include "queue/message_file.h"
#include "queue/runner.h"
#include "queue/store.h"

namespace tavrin {

/// What a run of tavrin says about a message, and so where it goes.
enum class Verdict {
  kDelivered,       // exit 0: removed
  kNotNow,          // exit 1: not delivered, back to wait
  kOptionsRefused,  // exit 2: its options were refused; failed
  kRefused,         // exit 3: the service refused it; failed
  kMaybeDelivered,  // exit 4, any other end: held, never sent again
  kNotStarted,      // tavrin did not start: nothing was sent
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

/// One queue's part in a flush, while its flush lock is held: its waiting
/// messages in the order of their IDs, each sent once and removed, failed
/// or held as its run of tavrin says, or left waiting. Reports one line per
/// message on standard output (sent) or through `reporter` (anything else).
class QueueFlusher {
 public:
  /// `unusable`, shared by every queue of the flush, holds the directories
  /// whose tavrin cannot run.
  QueueFlusher(Queue queue, UniqueFd lock, int64_t maxage,
               const Reporter& reporter, std::set<std::string>* unusable);

  /// Holds what an earlier flush left in the sending state (it may have
  /// been delivered), and takes the waiting messages to send.
  void Start();

  /// When the next message to send was first tried. What comes before it
  /// and cannot be sent is dealt with on the way: a file that is no
  /// message is failed, an expired message too, one whose tavrin cannot
  /// run waits. Nothing when no message is left to send.
  std::optional<int64_t> Next();

  /// Sends the message Next() found. When it was not delivered (the
  /// service is still away: it waits again, and the flush stops), the
  /// cause tavrin gave; else nothing.
  std::optional<std::string> SendNext();

  /// Whether the queue refused a change (a move, a removal): then this
  /// queue's part has stopped, and the flush reports a failure.
  bool broken() const { return broken_; }

  const Queue& queue() const { return queue_; }

 private:
  bool Place(State from, const std::string& name, State to,
             const std::string& line, const std::string& more,
             std::string to_name = {});
  bool SetAside(const std::string& name, const std::string& why);
  void Wait(const std::string& dir, const std::string& name,
            const std::string& why);
  void Broke(const std::string& why);

  Queue queue_;
  UniqueFd lock_;
  const int64_t maxage_;
  const Reporter& reporter_;
  std::set<std::string>* unusable_;
  std::vector<std::string> waiting_;    // taken at the start, in order
  size_t next_ = 0;                     // the next of them to look at
  std::optional<QueuedMessage> ready_;  // read, to be sent by SendNext
  bool broken_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_FLUSHER_H_
