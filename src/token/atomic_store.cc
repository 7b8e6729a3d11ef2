#include "token/atomic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "platform/fs.h"
#include "token/cache_dir.h"

namespace tavrin {

namespace {

constexpr std::string_view kTemporaryPrefix = ".token.";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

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

bool ReplaceAtomically(int dir, const std::string& name,
                       std::string_view content) {
  // Tries for a free temporary name; a clash means another run of ours.
  static constexpr int kNameAttempts = 16;
  const auto salt = static_cast<unsigned long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = std::string(kTemporaryPrefix) +
                             std::to_string(::getpid()) + "." +
                             std::to_string((salt + attempt) % 1000000007);
    UniqueFd fd(::openat(dir, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool written = WriteAll(fd.get(), content);
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed ||
        ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      ::unlinkat(dir, temp.c_str(), 0);
      return false;
    }
    return true;
  }
  return false;
}

void RemoveLeftovers(int dir) {
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(listed.get()));
  if (!stream) return;
  listed.release();  // the stream owns it now
  while (const struct dirent* entry = ::readdir(stream.get())) {
    const std::optional<pid_t> writer = TemporaryFileWriter(entry->d_name);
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
