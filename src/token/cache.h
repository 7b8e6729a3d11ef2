#ifndef TAVRIN_TOKEN_CACHE_H_
#define TAVRIN_TOKEN_CACHE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/report.h"
#include "platform/fs.h"
#include "token/refresh_lock.h"

namespace tavrin {

/// A stored token is reused while its file is younger than this.
inline constexpr std::int64_t kTokenLifetimeSeconds = 7129;

/// The longest token a cache file can hold. A token comes out of an answer
/// body, which is kept to this size; a longer file is not a token of ours
/// and is refreshed.
inline constexpr size_t kMaxTokenBytes = 1024 * 1024;

/// True when a cache file last written at `mtime` may be used at `now`,
/// both in whole seconds since 1970. A file exactly kTokenLifetimeSeconds
/// old is refreshed, and so is one dated later than `now`: the clock was
/// set back since it was written, and how old its token really is cannot
/// be told. Exact for every pair of values.
constexpr bool IsFresh(std::int64_t now, std::int64_t mtime) {
  if (mtime > now) return false;
  // The difference of two signed values, taken unsigned: exact here, since
  // it is not negative and below 2^64.
  const std::uint64_t age =
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(mtime);
  return age < static_cast<std::uint64_t>(kTokenLifetimeSeconds);
}

/// True when a text read from or about to go into the cache file is a
/// token: neither empty nor the failure marker, and fit to be sent (a text
/// that cannot go into the message's address would fail every run until it
/// went stale).
bool HoldsToken(std::string_view text);

/// One agent's token cache file in the cache directory.
///
/// The directory lies in a world-writable place, so nothing is trusted that
/// another user could have put there: the directory is used only as
/// OpenCacheDirectory allows, and the file only when it is a regular file
/// of the running user, opened without following links. A stored token
/// replaces the file's content in one step (StoreAtomically). Refreshes
/// of one agent's file are serialised by a RefreshLock on a lock file
/// beside it.
class TokenCache {
 public:
  /// Opens the cache directory `dir` and the cache file `path` in it (as
  /// made by getFilePath). Unsafe places are reported through `reporter`,
  /// which also takes every token read as a secret.
  TokenCache(const std::string& dir, const std::string& path,
             Reporter& reporter);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  /// The stored token when the file opened for writing, is fresh and holds
  /// one; nothing otherwise.
  std::optional<Secret> Fresh();

  /// Takes the refresh lock, waiting at most `limit` for a concurrent
  /// refresh; then, with the lock or without it, yields the token stored
  /// meanwhile (as StoredSince). Without the lock (time out, or no usable
  /// cache) the caller asks the service all the same.
  std::optional<Secret> LockForRefresh(std::chrono::milliseconds limit);

  /// A token that another run stored since the first look: the file at
  /// the name changed since then (or since the last call that read it),
  /// and it is fresh, ours and holds a token other than `turned_away`
  /// (when given). Nothing otherwise. Cheap while nothing changes: a stat
  /// of the file, and a read only when it changed.
  std::optional<Secret> StoredSince(const Secret* turned_away);

  /// True when LockForRefresh gave up: another process kept the lock for
  /// the whole wait.
  bool gave_up_waiting() const { return lock_.gave_up_waiting(); }

  /// Creates the file (0600) if it is missing, ahead of the token request.
  /// Stores only become possible through this. Under the lock, it also
  /// removes the temporary files that runs which no longer exist left
  /// between writing a token and renaming it into place.
  void PrepareRefresh();

  /// Makes `token` the file's whole content, when PrepareRefresh opened
  /// the file and `token` is a token. Failures are ignored.
  void Store(const Secret& token);

  /// Dates the file as stale when it still holds `token`, which the service
  /// turned away, so that no later run sends with it again. Failures are
  /// ignored.
  void Forget(const Secret& token);

 private:
  // Opens `name_` in the directory with `flags`; checks it is a regular file
  // of ours. Reports an unsafe file and marks the cache unusable.
  UniqueFd OpenFile(int flags, struct stat* st);
  // The token the file `fd` holds, taken by the reporter as a secret.
  std::optional<Secret> ReadToken(int fd);
  void Unsafe(const std::string& what, const std::string& why);

  Reporter& reporter_;
  std::string dir_path_;
  std::string name_;
  UniqueFd dir_;           // the cache directory, when usable
  UniqueFd file_;          // the cache file, open for writing
  bool readable_ = false;  // file_ was opened for reading too
  struct stat file_stat_{};
  // The file at the name when it was last looked at: at the first look,
  // then as StoredSince last read it.
  struct stat looked_{};
  bool looked_seen_ = false;  // some file stood there
  RefreshLock lock_;
  bool may_store_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_CACHE_H_
