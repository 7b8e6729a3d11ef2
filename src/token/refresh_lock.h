#ifndef TAVRIN_TOKEN_REFRESH_LOCK_H_
#define TAVRIN_TOKEN_REFRESH_LOCK_H_

#include <chrono>
#include <string>

#include "platform/fs.h"

namespace tavrin {

/// The advisory lock that serialises refreshes of one cache file, held on
/// a lock file beside it until the lock goes. The wait for it has a bound:
/// a holder that makes no progress costs the waiter that wait, no more.
class RefreshLock {
 public:
  RefreshLock() = default;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;

  /// Opens (creating it 0600) the lock file `name` in the directory `dir`
  /// and takes the lock on it, waiting at most `limit` for another holder.
  /// False when the lock was not taken: the wait ran out (gave_up_waiting
  /// says so), or the lock file cannot be used (not a regular file of
  /// ours, not openable).
  bool Take(int dir, const std::string& name, std::chrono::milliseconds limit);

  /// True when Take gave up: another process kept the lock for the whole
  /// wait.
  bool gave_up_waiting() const { return gave_up_waiting_; }

  /// True while the lock is held.
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
  bool gave_up_waiting_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_REFRESH_LOCK_H_
