#ifndef TAVRIN_QUEUE_SEQUENCE_H_
#define TAVRIN_QUEUE_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tavrin {

/// The file in the queue directory whose lock orders the keeping of
/// messages, and which holds the last ID handed out.
inline constexpr char kSequenceFile[] = "sequence";

/// Whether `name` is a message ID: digits only (at most 18), as FormatId
/// makes them.
bool IsMessageId(std::string_view name);

/// The number of the message ID `id`.
uint64_t IdNumber(std::string_view id);

/// The message ID of the number `n`: ten digits at least, zero-padded, so
/// that IDs also sort as text.
std::string FormatId(uint64_t n);

/// Opens, making it when missing (0600), the file `name` of the open
/// directory `dir` for a lock: a regular file of the running user, never
/// through a symbolic link. Nothing (errno set) otherwise.
UniqueFd OpenLockFile(int dir, const char* name);

/// Holds the lock of the sequence file of the queue directory `root`
/// while it lives, waiting for it; false when it cannot be had.
class SequenceLock {
 public:
  explicit SequenceLock(int root);
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;
  explicit operator bool() const { return static_cast<bool>(fd_); }

  /// The last ID handed out, as the file says; 0 when it says nothing
  /// readable.
  uint64_t Last() const;

  /// Records `id` as the last handed out. Not synced: after a lost write
  /// the queue's own IDs still order the next one.
  void Store(uint64_t id);

 private:
  UniqueFd fd_;
};

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_SEQUENCE_H_
