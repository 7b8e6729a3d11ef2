#include "queue/user_queues.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "queue/place.h"

namespace tavrin {

namespace {

// Under the spool directory only the user's own directory is made; under
// the home directory its parents too.
bool MakesParents(const std::string& path) {
  return !path.starts_with(std::string(kSpoolDir) + "/");
}

// Why `path` was refused, `why`, and, where it lies in the spool directory
// and is not the user's own directory (anyone may make a name there, so
// another user may have made it first), how root puts it right.
std::string Refusal(const std::string& path, std::string why) {
  struct stat st;
  if (MakesParents(path) || ::lstat(path.c_str(), &st) != 0 ||
      (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) {
    return why;
  }
  const std::string user = path.substr(path.rfind('/') + 1);
  return why +
         "; as root, remove it and make it the user's: install -d -m "
         "0700 -o " +
         user + " " + path;
}

// Opens the queue at `path`, making it when `create`.
std::optional<Queue> OpenAt(const std::string& path, bool create,
                            std::string* why) {
  std::optional<Queue> queue =
      Queue::Open(path, create, create && MakesParents(path), why);
  if (!queue) *why = Refusal(path, *why);
  return queue;
}

}  // namespace

std::optional<Queue> OpenUserQueue(std::string* why) {
  const QueuePlace place = LocateQueue();
  if (!place.refusal.empty()) {
    *why = place.refusal;
    return std::nullopt;
  }
  return OpenAt(place.path, /*create=*/true, why);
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
    queue.queue = OpenAt(place.path, /*create=*/false, &queue.refusal);
  }
  return found;
}

}  // namespace tavrin
