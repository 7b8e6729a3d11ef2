#ifndef TAVRIN_PLATFORM_FS_H_
#define TAVRIN_PLATFORM_FS_H_

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Which of the standard descriptors 0, 1 and 2 were closed when the
/// process started.
struct ClosedStandardDescriptors {
  bool in = false;
  bool out = false;
  bool err = false;
};

/// Puts /dev/null on each of the standard descriptors that is closed, before
/// anything else is opened: a process started with them closed (as some
/// daemons start their children) would otherwise hand their numbers to the
/// next files and sockets it opens, and what it writes to standard output
/// or error would go into those (text into a TLS connection). Where
/// /dev/null cannot be opened, a descriptor of the root directory that
/// takes no reads or writes holds the number instead. Yields which were
/// closed.
ClosedStandardDescriptors HoldClosedStandardDescriptors();

/// Lexically canonical form of a slash-separated path: repeated slashes
/// collapsed, "." elements dropped, ".." elements resolved against the
/// element before them (and dropped at the root), no trailing slash, "."
/// for an empty result. The file system is not consulted.
std::string CleanPath(std::string_view path);

/// The directory part of `argv0` exactly as the process received it: the
/// text up to the last slash, made canonical, or "." when there is no slash.
/// Not resolved through the search path or links.
std::string InvocationDir(std::string_view argv0);

/// Writes all of `data` to `fd`, retrying after interruptions and partial
/// writes, and waiting while a descriptor in non-blocking mode is full.
/// False when the descriptor refuses it; then `*why`, when given, says why.
bool WriteAll(int fd, std::string_view data, std::string* why = nullptr);

/// WriteAll's loop with its system calls given: `write(bytes, size)` acts
/// as write(2) on the descriptor, `wait()` waits until it takes bytes again
/// (false with `errno` set when it cannot).
template <typename Write, typename Wait>
bool WriteAllWith(Write&& write, Wait&& wait, std::string_view data,
                  std::string* why) {
  while (!data.empty()) {
    const auto n = write(data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      // Nothing written and no error: errno is whatever it was before.
      if (why != nullptr) *why = "the output took no bytes";
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && (wait() || errno == EINTR)) {
      continue;
    }
    if (why != nullptr) *why = std::strerror(errno);
    return false;
  }
  return true;
}

/// Reads from `fd` to its end, or until `limit` bytes have been read,
/// appending to `*out`. False on a read error; what was read before it stays
/// in `*out`, and `*why`, when given, says why.
bool ReadAll(int fd, std::string* out,
             size_t limit = std::numeric_limits<size_t>::max(),
             std::string* why = nullptr);

/// Opens the file at `path` (any kind that reads: a pipe, a device) and
/// reads it as ReadAll does. False when it cannot be opened or read; then
/// `*why`, when given, says why.
bool ReadFile(const std::string& path, std::string* out, size_t limit,
              std::string* why = nullptr);

/// The process's working directory, or nothing when it cannot be told.
std::optional<std::string> WorkingDirectory();

/// True when the status of `path` can be read; any failure counts as false.
bool isExist(const std::string& path);

}  // namespace tavrin

#endif  // TAVRIN_PLATFORM_FS_H_
