#include "token/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "net/address.h"
#include "platform/atomic_store.h"
#include "token/cache_dir.h"
#include "token/token.h"

namespace tavrin {

namespace {

// Names the temporary files of a store: ".token.PID.N".
constexpr std::string_view kTemporaryTag = "token";

}  // namespace

bool HoldsToken(std::string_view text) {
  return !text.empty() && text != kFailureMarker && FitsInAddress(text);
}

TokenCache::TokenCache(const std::string& dir, const std::string& path,
                       Reporter& reporter)
    : reporter_(reporter),
      dir_path_(dir),
      name_(path.substr(std::min(path.size(), dir.size() + 1))) {
  if (name_.find('/') != std::string::npos) {
    Unsafe(path, "lies outside the cache directory (the agent id holds \"/\")");
    return;
  }
  CacheDirectory opened = OpenCacheDirectory(dir);
  if (!opened.refusal.empty()) {
    reporter_.Report("tavrin: token cache not used: " + opened.refusal);
    return;
  }
  if (!opened.fd) return;  // missing or unreachable: no cache, as always
  dir_ = std::move(opened.fd);
  dir_path_ = std::move(opened.path);

  // Opened for writing, without creating: a file we may not write is not
  // used. Reading through the same handle saves a second open.
  file_ = OpenFile(O_RDWR, &file_stat_);
  readable_ = static_cast<bool>(file_);
  if (!file_ && errno == EACCES && dir_) file_ = OpenFile(O_WRONLY, &file_stat_);
  if (!dir_) return;  // the file was unsafe
  if (!file_) {
    looked_seen_ = ::fstatat(dir_.get(), name_.c_str(), &looked_,
                             AT_SYMLINK_NOFOLLOW) == 0;
  } else {
    looked_ = file_stat_;
    looked_seen_ = true;
  }
}

UniqueFd TokenCache::OpenFile(int flags, struct stat* st) {
  UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                       flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    if (errno == ELOOP) Unsafe(dir_path_ + "/" + name_, "is a symbolic link");
    if (errno == EISDIR) {
      Unsafe(dir_path_ + "/" + name_, "is not a regular file");
    }
    return fd;
  }
  if (::fstat(fd.get(), st) != 0) return UniqueFd();
  if (std::string why = NotOurs(*st); !why.empty()) {
    Unsafe(dir_path_ + "/" + name_, why);
    return UniqueFd();
  }
  return fd;
}

void TokenCache::Unsafe(const std::string& what, const std::string& why) {
  reporter_.Report("tavrin: token cache not used: " + CleanPath(what) + " " +
                   why);
  dir_.reset();
  file_.reset();
}

std::optional<Secret> TokenCache::ReadToken(int fd) {
  // One byte past the limit tells a file too long to hold a token, without
  // reading the rest of it.
  std::string text;
  if (!ReadAll(fd, &text, kMaxTokenBytes + 1) ||
      text.size() > kMaxTokenBytes || !HoldsToken(text)) {
    return std::nullopt;
  }
  return reporter_.Adopt(std::move(text));
}

std::optional<Secret> TokenCache::Fresh() {
  if (!file_ || !readable_) return std::nullopt;
  if (!IsFresh(std::time(nullptr), file_stat_.st_mtim.tv_sec)) {
    return std::nullopt;
  }
  return ReadToken(file_.get());
}

std::optional<Secret> TokenCache::LockForRefresh(
    std::chrono::milliseconds limit) {
  if (!dir_) return std::nullopt;
  const std::string lock_name =
      name_.substr(0, name_.size() - std::string_view(".tmp").size()) +
      ".lock";
  lock_.Take(dir_.get(), lock_name, limit);
  // A refresh that ran since our first look may have stored a token.
  return StoredSince(/*turned_away=*/nullptr);
}

std::optional<Secret> TokenCache::StoredSince(const Secret* turned_away) {
  if (!dir_) return std::nullopt;
  struct stat now;
  if (::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      (looked_seen_ && SameFile(now, looked_))) {
    return std::nullopt;
  }
  looked_ = now;
  looked_seen_ = true;
  if (!NotOurs(now).empty() ||
      !IsFresh(std::time(nullptr), now.st_mtim.tv_sec)) {
    return std::nullopt;
  }
  UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // What is read is the file opened, which may have replaced the one
  // looked at: it is the one remembered.
  if (!fd || ::fstat(fd.get(), &looked_) != 0 || !NotOurs(looked_).empty() ||
      !IsFresh(std::time(nullptr), looked_.st_mtim.tv_sec)) {
    return std::nullopt;
  }
  std::optional<Secret> token = ReadToken(fd.get());
  if (token && turned_away != nullptr && *token == *turned_away) {
    return std::nullopt;
  }
  return token;
}

void TokenCache::PrepareRefresh() {
  if (!dir_) return;
  if (!file_) file_ = OpenFile(O_WRONLY | O_CREAT, &file_stat_);
  may_store_ = static_cast<bool>(file_);
  if (lock_.held()) RemoveLeftovers(dir_.get(), kTemporaryTag);
}

void TokenCache::Store(const Secret& token) {
  if (!may_store_ || !dir_ || !HoldsToken(token.text())) return;
  StoreAtomically(dir_.get(), name_, token.text(), {.tag = kTemporaryTag});
}

void TokenCache::Forget(const Secret& token) {
  if (!dir_) return;
  // The file at the name now, opened without following links: the one
  // opened first may have been replaced since. A later store renames a new
  // file over the name, so the handle changes only the file that was read.
  UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !NotOurs(st).empty()) return;
  std::optional<Secret> text = ReadToken(fd.get());
  if (!text || !(*text == token)) return;
  // Dated at the start of 1970: older than any token's lifetime.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  ::futimens(fd.get(), times);
}

}  // namespace tavrin
