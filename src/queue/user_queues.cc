#include "queue/user_queues.h"

#include <sys/stat.h>

#include <cerrno>

#include "queue/place.h"

namespace tavrin {

namespace {

// Under the spool directory only the user's own directory is made; under
// the home directory its parents too.
bool MakesParents(const std::string& path) {
  return !path.starts_with(std::string(kSpoolDir) + "/");
}

}  // namespace

std::optional<Queue> OpenUserQueue(std::string* why) {
  const QueuePlace place = LocateQueue();
  if (!place.refusal.empty()) {
    *why = place.refusal;
    return std::nullopt;
  }
  return Queue::Open(place.path, /*create=*/true, MakesParents(place.path),
                     why);
}

std::vector<UserQueue> OpenUserQueues() {
  std::vector<UserQueue> found;
  for (const QueuePlace& place : QueuePlaces()) {
    if (!place.refusal.empty()) {
      found.push_back({place.path, std::nullopt, place.refusal});
      continue;
    }
    struct stat st;
    if (::lstat(place.path.c_str(), &st) != 0 && errno == ENOENT) continue;
    UserQueue& queue = found.emplace_back();
    queue.path = place.path;
    queue.queue = Queue::Open(place.path, /*create=*/false,
                              /*parents=*/false, &queue.refusal);
  }
  return found;
}

}  // namespace tavrin
