/*
 * Polls for an exclusive flock on a lock file until a deadline; the open descriptor carries the
 * lock, so closing it lets go.
 */
#include "token/refresh_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/private_dir.h"

namespace tavrin {

bool RefreshLock::Take(int dir, const std::string& name,
                       std::chrono::milliseconds limit) {
  fd_.reset(::openat(dir, name.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     0600));
  struct stat st;
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !NotOurs(st).empty()) {
    // Failure paths empty fd_ because held() looks at nothing else.
    fd_.reset();
    return false;
  }

  // Poll rather than block, so that the wait has a bound.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fd_.reset();
      return false;
    }
    // Tested only after a failed attempt, so a zero or negative limit still gets one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      gave_up_waiting_ = true;
      fd_.reset();
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, then 20 ms; the last may overrun the deadline slightly.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrin
