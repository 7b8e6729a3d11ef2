#include "platform/atomic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/fs.h"
#include "platform/private_dir.h"

namespace tavrin {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string TemporaryPrefix(std::string_view tag) {
  return "." + std::string(tag) + ".";
}

// Says why in `*why` (when given) from errno, and yields false.
bool Fail(std::string* why) {
  if (why != nullptr) *why = std::strerror(errno);
  return false;
}

// Puts the written temporary file `temp` of `temp_dir` at `name` in `dir`:
// over a file there when `replace`, else only where the name is free.
bool Rename(int temp_dir, const std::string& temp, int dir,
            const std::string& name, bool replace) {
  if (replace) return ::renameat(temp_dir, temp.c_str(), dir, name.c_str()) == 0;
  // A link fails where the name is taken, on every file system; the
  // temporary name then goes.
  if (::linkat(temp_dir, temp.c_str(), dir, name.c_str(), 0) != 0) return false;
  ::unlinkat(temp_dir, temp.c_str(), 0);
  return true;
}

}  // namespace

std::optional<pid_t> TemporaryFileWriter(std::string_view tag,
                                         std::string_view name) {
  const std::string prefix = TemporaryPrefix(tag);
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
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

bool StoreAtomically(int dir, const std::string& name,
                     std::string_view content, const StoreOptions& options,
                     std::string* why) {
  const int temp_dir = options.temp_dir >= 0 ? options.temp_dir : dir;
  // Tries for a free temporary name; a clash means another writer of ours.
  static constexpr int kNameAttempts = 16;
  const auto salt = static_cast<unsigned long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = TemporaryPrefix(options.tag) +
                             std::to_string(::getpid()) + "." +
                             std::to_string((salt + attempt) % 1000000007);
    UniqueFd fd(::openat(temp_dir, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return Fail(why);
    }
    // The first step that fails says why.
    std::string reason;
    if (WriteAll(fd.get(), content, &reason) && options.durable &&
        ::fsync(fd.get()) != 0) {
      reason = std::strerror(errno);
    }
    // A failed close may be a write that did not reach the file.
    if (::close(fd.release()) != 0 && reason.empty()) {
      reason = std::strerror(errno);
    }
    if (reason.empty() &&
        !Rename(temp_dir, temp, dir, name, options.replace)) {
      reason = std::strerror(errno);
    }
    if (!reason.empty()) {
      ::unlinkat(temp_dir, temp.c_str(), 0);
      if (why != nullptr) *why = std::move(reason);
      return false;
    }
    if (options.durable && ::fsync(dir) != 0) {
      const int failed = errno;
      // Where the name was free, freeing it again leaves it as it was.
      if (!options.replace) ::unlinkat(dir, name.c_str(), 0);
      errno = failed;
      return Fail(why);
    }
    return true;
  }
  errno = EEXIST;
  return Fail(why);
}

void RemoveLeftovers(int dir, std::string_view tag) {
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(listed.get()));
  if (!stream) return;
  listed.release();  // the stream owns it now
  while (const struct dirent* entry = ::readdir(stream.get())) {
    const std::optional<pid_t> writer = TemporaryFileWriter(tag, entry->d_name);
    if (!writer || *writer == ::getpid()) continue;
    // A writer that still exists (or whose existence cannot be told) may
    // be about to rename its file into place.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    // Only the user's own regular files; nobody else may add names to
    // the directory, which was checked to be ours alone.
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !NotOurs(st).empty()) {
      continue;
    }
    ::unlinkat(dir, entry->d_name, 0);
  }
}

}  // namespace tavrin
