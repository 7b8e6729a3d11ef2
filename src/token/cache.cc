#include "token/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "net/address.h"
#include "token/token.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Why a file in the cache directory is not ours to use, or nothing.
std::string NotOurs(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return {};
}

// The temporary files that Store writes a token to before renaming it
// into place are named ".token.PID.N", PID being the writer's process id.
constexpr std::string_view kTemporaryPrefix = ".token.";

// The process id in the name of such a temporary file; nothing for any
// other name.
std::optional<pid_t> TemporaryFileWriter(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (!digits(name.substr(dot + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
  if (ec != std::errc() || end != name.data() + dot || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Opens `path` as a cache directory: a real directory (not reached through
// a symbolic link) of the running user that nobody else may write. Yields
// nothing otherwise, with `*why` saying why, or empty when nothing stands
// at the name (or it cannot be reached).
UniqueFd OpenCacheDir(const std::string& path, std::string* why) {
  why->clear();
  UniqueFd fd(::open(path.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
  struct stat st;
  if (fd ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
    return UniqueFd();
  }
  if (S_ISLNK(st.st_mode)) {
    *why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    *why = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "is writable by group or others";
  } else if (!fd) {
    *why = std::string("cannot be opened: ") + std::strerror(open_error);
  } else {
    return fd;
  }
  return UniqueFd();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool HoldsToken(std::string_view text) {
  return !text.empty() && text != kFailureMarker && FitsInAddress(text);
}

std::string getCachePath(const std::string& conf_dir) {
#ifdef __linux__
  (void)conf_dir;
  return "/tmp/";
#else
  return conf_dir;
#endif
}

std::string CacheDir(const std::string& conf_dir) {
  return getCachePath(conf_dir) + "/.tavrin";
}

std::string getFilePath(const std::string& conf_dir,
                        const std::string& agentid) {
  const std::string dir = CacheDir(conf_dir);
  if (!isExist(dir)) MakeDirs(dir, 0755);
  return dir + "/token_" + agentid + ".tmp";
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
  std::string why;
  dir_ = OpenCacheDir(dir, &why);
  if (!dir_ && !why.empty()) {
    // The shared name is taken: another user's directory (a test run as
    // root made it first, say), or one that others could change. This
    // user's own directory beside it serves instead, made private; it is
    // held to the same rules.
    const std::string own = dir + "-" + std::to_string(::geteuid());
    std::string own_why;
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
      own_why = std::string("cannot be created: ") + std::strerror(errno);
    } else {
      dir_ = OpenCacheDir(own, &own_why);
      if (!dir_ && own_why.empty()) own_why = "cannot be created";
    }
    if (!dir_) {
      Unsafe(dir, why + ", and " + CleanPath(own) + " " + own_why);
      return;
    }
    dir_path_ = own;
  }
  if (!dir_) return;  // missing or unreachable: no cache, as always

  // Opened for writing, without creating: a file we may not write is not
  // used. Reading through the same handle saves a second open.
  file_ = OpenFile(O_RDWR, &file_stat_);
  readable_ = static_cast<bool>(file_);
  if (!file_ && errno == EACCES && dir_) file_ = OpenFile(O_WRONLY, &file_stat_);
  if (!dir_) return;  // the file was unsafe
  if (!file_) {
    file_seen_ = ::fstatat(dir_.get(), name_.c_str(), &file_stat_,
                           AT_SYMLINK_NOFOLLOW) == 0;
  } else {
    file_seen_ = true;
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
  lock_.reset(::openat(dir_.get(), lock_name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                       0600));
  struct stat st;
  if (!lock_ || ::fstat(lock_.get(), &st) != 0 || !NotOurs(st).empty()) {
    lock_.reset();
    return std::nullopt;
  }

  // Poll rather than block, so that the wait has a bound.
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      lock_.reset();
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      gave_up_waiting_ = true;
      lock_.reset();
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }

  // A refresh that ran since our first look may have stored a token.
  struct stat now;
  const bool seen = ::fstatat(dir_.get(), name_.c_str(), &now,
                              AT_SYMLINK_NOFOLLOW) == 0;
  if (!seen || (file_seen_ && SameFile(now, file_stat_)) ||
      !NotOurs(now).empty() || !IsFresh(std::time(nullptr), now.st_mtim.tv_sec)) {
    return std::nullopt;
  }
  UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !NotOurs(opened).empty()) {
    return std::nullopt;
  }
  return ReadToken(fd.get());
}

void TokenCache::PrepareRefresh() {
  if (!dir_) return;
  if (!file_) file_ = OpenFile(O_WRONLY | O_CREAT, &file_stat_);
  may_store_ = static_cast<bool>(file_);
  if (lock_) RemoveLeftovers();
}

void TokenCache::RemoveLeftovers() {
  UniqueFd listed(::openat(dir_.get(), ".",
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed.get()));
  if (!dir) return;
  listed.release();  // the stream owns it now
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::optional<pid_t> writer = TemporaryFileWriter(entry->d_name);
    if (!writer || *writer == ::getpid()) continue;
    // A writer that still exists (or whose existence cannot be told) may
    // be about to rename its file into place.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    // Only the user's own regular files; nobody else may add names to
    // the directory, which was checked to be ours alone.
    struct stat st;
    if (::fstatat(dir_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !NotOurs(st).empty()) {
      continue;
    }
    ::unlinkat(dir_.get(), entry->d_name, 0);
  }
}

void TokenCache::Store(const Secret& secret) {
  // Tries for a free temporary name; a clash means another run of ours.
  static constexpr int kNameAttempts = 16;
  const std::string& token = secret.text();
  if (!may_store_ || !dir_ || !HoldsToken(token)) return;
  const auto salt = static_cast<unsigned long>(
      Clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = std::string(kTemporaryPrefix) +
                             std::to_string(::getpid()) + "." +
                             std::to_string((salt + attempt) % 1000000007);
    UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return;
    }
    const bool written = WriteAll(fd.get(), token);
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed ||
        ::renameat(dir_.get(), temp.c_str(), dir_.get(), name_.c_str()) != 0) {
      ::unlinkat(dir_.get(), temp.c_str(), 0);
    }
    return;
  }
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
