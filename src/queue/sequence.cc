/*
 * Converts message IDs between text and number, and guards the file that holds the last one. A
 * user of SequenceLock tests it, calls Last, picks a higher number and calls Store while the
 * object lives, because closing its descriptor releases the lock.
 */
#include "queue/sequence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace tavrin {

namespace {

constexpr int kIdDigits = 10;
// Eighteen digits fit in 64 bits, so IdNumber cannot overflow on a name that IsMessageId accepts.
constexpr size_t kMaxIdDigits = 18;

}  // namespace

bool IsMessageId(std::string_view name) {
  return !name.empty() && name.size() <= kMaxIdDigits &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t IdNumber(std::string_view id) {
  uint64_t n = 0;
  std::from_chars(id.data(), id.data() + id.size(), n);
  return n;
}

std::string FormatId(uint64_t n) {
  char buf[32];
  // The width is a minimum: 42 becomes "0000000042", and a number of more than ten digits is not
  // cut.
  std::snprintf(buf, sizeof buf, "%0*llu", kIdDigits,
                static_cast<unsigned long long>(n));
  return buf;
}

UniqueFd OpenLockFile(int dir, const char* name) {
  UniqueFd fd(
      ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
             st.st_uid != ::geteuid())) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

SequenceLock::SequenceLock(int root) : fd_(OpenLockFile(root, kSequenceFile)) {
  while (fd_ && ::flock(fd_.get(), LOCK_EX) != 0) {
    // Dropping the descriptor ends the loop and makes the lock test false.
    if (errno != EINTR) fd_.reset();
  }
}

uint64_t SequenceLock::Last() const {
  char buf[32] = {};
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  const std::string_view digits = text.substr(0, text.find('\n'));
  // The newline ends the number, so "0000000042" and a line feed give 42.
  return IsMessageId(digits) ? IdNumber(digits) : 0;
}

void SequenceLock::Store(uint64_t id) {
  const std::string text = FormatId(id) + "\n";
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) ==
      static_cast<ssize_t>(text.size())) {
    (void)::ftruncate(fd_.get(), static_cast<off_t>(text.size()));
  }
}

}  // namespace tavrin
