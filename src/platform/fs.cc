/*
 * Path, descriptor and whole-file helpers over the POSIX calls. ReadFile opens a file and leaves
 * the reading to ReadAll; WriteAll lends write and poll to the loop in WriteAllWith.
 * HoldClosedStandardDescriptors must run before other descriptors are opened, as it counts on open
 * giving out the lowest free number.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vector>

namespace tavrin {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The first `dotdots` parts are ".." and cannot be cancelled. "../a/../../b" drops "a", then
      // keeps a second "..", and gives "../../b"; "/../a" gives "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string InvocationDir(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept, so "/tavrin" gives "/" and not the "." of an empty path.
  return CleanPath(argv0.substr(0, slash + 1));
}

ClosedStandardDescriptors HoldClosedStandardDescriptors() {
  ClosedStandardDescriptors closed;
  bool* flags[] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *flags[fd] = true;
    // The lowest free number: this one, as those below it are taken.
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) held = ::open("/", O_PATH | O_DIRECTORY);
    // The numbers differ when a lower one stayed free because both opens failed for it; the
    // descriptor is then moved here.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return closed;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool ReadAll(int fd, std::string* out, size_t limit, std::string* why) {
  char buf[4096];
  while (limit > 0) {
    // The last read is cut to what is left: with a limit of 5000, at most 4096 bytes and then at
    // most 904. Stopping at the limit also yields true, so the result does not tell a cut file
    // from a whole one.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why != nullptr) *why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    limit -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* out, size_t limit,
              std::string* why) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (why != nullptr) *why = std::strerror(errno);
    return false;
  }
  return ReadAll(fd.get(), out, limit, why);
}

bool WriteAll(int fd, std::string_view data, std::string* why) {
  return WriteAllWith(
      [fd](const char* bytes, size_t size) { return ::write(fd, bytes, size); },
      [fd] {
        // Waits without a time limit. A signal makes poll fail with EINTR, which the loop in
        // WriteAllWith takes as a reason to try again.
        struct pollfd p = {fd, POLLOUT, 0};
        return ::poll(&p, 1, -1) > 0;
      },
      data, why);
}

std::optional<std::string> WorkingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer is too short, so it doubles: 256, 512, 1024 and on.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool isExist(const std::string& path) {
  struct stat st;
  // Links are followed, so a link to nothing counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tavrin
