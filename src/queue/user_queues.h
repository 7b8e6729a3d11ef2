#ifndef TAVRIN_QUEUE_USER_QUEUES_H_
#define TAVRIN_QUEUE_USER_QUEUES_H_

#include <optional>
#include <string>
#include <vector>

#include "queue/store.h"

namespace tavrin {

/// Opens, making it first, the queue that the running user's new messages
/// are kept in (see LocateQueue), and its parents under the home
/// directory. Nothing, with `*why` saying why, when it cannot be used.
std::optional<Queue> OpenUserQueue(std::string* why);

/// One of the running user's queues as a look at it found it: opened, or
/// refused with the reason (which names the directory).
struct UserQueue {
  std::string path;
  std::optional<Queue> queue;
  std::string refusal;
};

/// Every queue of the running user that exists, in the order of
/// QueuePlaces(): the spool directory's and the one under the home
/// directory. One that is not there is left out; one that cannot be used
/// is there with its refusal.
std::vector<UserQueue> OpenUserQueues();

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_USER_QUEUES_H_
