/*
 * Keeps messages as files in one directory per state, so that a message changes state by being
 * renamed from one directory to another. Open takes a descriptor for the root and each state
 * directory, and the other methods work relative to these. Keep and NewId take numbers under the
 * sequence lock, while Move and Remove sync the directories they changed before they report
 * success. A reason lies beside its message under the same name plus kReasonSuffix, and moves or
 * goes with it. Flushes exclude each other through a separate lock file, so a running flush does
 * not hold up keeping.
 */
#include "queue/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/atomic_store.h"
#include "queue/place.h"

namespace tavrin {

namespace {

constexpr std::array<State, 5> kStates = {
    State::kTmp, State::kNew, State::kSending, State::kHeld, State::kFailed};

// The file whose lock makes one flush at a time.
constexpr char kFlushLockFile[] = "flush.lock";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Opens the directory anew through "." because closedir closes the descriptor it is given, and
// because a fresh open has its own reading position. The list is empty when the directory cannot
// be opened.
std::vector<std::string> EntryNames(int dir) {
  std::vector<std::string> names;
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return names;
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(listed.get()));
  if (!stream) return names;
  listed.release();  // the stream owns it now
  while (const struct dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Reads errno, so it must come right after the call that failed. It returns false so that callers
// can return its result.
bool Fail(std::string* why, const std::string& what) {
  *why = what + ": " + std::strerror(errno);
  return false;
}

// Renames without replacing anything at the new name.
int RenameNoReplace(int from_dir, const char* from, int to_dir,
                    const char* to) {
  if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  // Other errors, EEXIST among them, are final; only a missing flag or system call leads to the
  // check by hand.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot be asked: nobody but this user's own
  // processes, which take unique IDs, makes names here.
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

// The tags of the temporary files: a message being kept in tmp/, a
// reason being written beside a held or failed message.
constexpr std::string_view kMessageTag = "message";
constexpr std::string_view kReasonTag = "why";

}  // namespace

// These are the names of the directories on disk, so changing one would leave the messages already
// queued under the old name unseen.
std::string_view StateName(State state) {
  switch (state) {
    case State::kTmp:
      return "tmp";
    case State::kNew:
      return "new";
    case State::kSending:
      return "sending";
    case State::kHeld:
      return "held";
    case State::kFailed:
      return "failed";
  }
  return "?";
}

std::optional<Queue> Queue::Open(const std::string& path, bool create,
                                 bool parents, std::string* why) {
  UniqueFd root = OpenQueueDir(path, create, parents, why);
  if (!root) return std::nullopt;
  Queue queue(std::move(root), path);
  // One state directory that cannot be opened fails the whole queue, so an open Queue has all five
  // descriptors. The state's numeric value is the index into states_.
  for (State state : kStates) {
    UniqueFd fd = OpenQueueDir(path + "/" + std::string(StateName(state)),
                               create, /*parents=*/false, why);
    if (!fd) return std::nullopt;
    queue.states_[static_cast<size_t>(state)] = std::move(fd);
  }
  return queue;
}

std::vector<std::string> Queue::Names(State state) const {
  std::vector<std::string> names;
  for (std::string& name : EntryNames(dir(state))) {
    // Reasons and names that start with a dot are not messages.
    if (!name.ends_with(kReasonSuffix) && !name.starts_with(".")) {
      names.push_back(std::move(name));
    }
  }
  // IDs come first, by number, and other names follow as text. "2" goes before "0000000010", which
  // plain text order would reverse. Equal numbers fall back to text, so that the order stays
  // definite.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) {
              const bool ida = IsMessageId(a);
              const bool idb = IsMessageId(b);
              if (ida != idb) return ida;
              if (ida && IdNumber(a) != IdNumber(b)) {
                return IdNumber(a) < IdNumber(b);
              }
              return a < b;
            });
  return names;
}

namespace {

// The ID after every one in the queue and after `last`, the last handed
// out.
uint64_t NextId(const std::array<UniqueFd, 5>& states, uint64_t last) {
  uint64_t highest = last;
  for (const UniqueFd& fd : states) {
    for (const std::string& name : EntryNames(fd.get())) {
      // The part before the first dot counts, so a file beside a message also holds its number.
      // With `last` 7 and "0000000012" in held/, the next ID is 13, even when the sequence file
      // was lost or is behind.
      const std::string_view id =
          std::string_view(name).substr(0, name.find('.'));
      if (IsMessageId(id)) highest = std::max(highest, IdNumber(id));
    }
  }
  return highest + 1;
}

}  // namespace

std::optional<std::string> Queue::NewId(std::string* why) {
  SequenceLock lock(root_.get());
  if (!lock) {
    Fail(why, "cannot lock " + path_ + "/" + kSequenceFile);
    return std::nullopt;
  }
  const uint64_t id = NextId(states_, lock.Last());
  // Recorded before any file bears the ID, so one that the caller never uses leaves a gap.
  lock.Store(id);
  return FormatId(id);
}

std::optional<std::string> Queue::Keep(const QueuedMessage& message,
                                       std::string* why) {
  // The lock is held until the message is in place, so that messages are
  // kept one at a time, in the order of their IDs.
  SequenceLock lock(root_.get());
  if (!lock) {
    Fail(why, "cannot lock " + path_ + "/" + kSequenceFile);
    return std::nullopt;
  }
  // Clearing tmp/ is done under the lock, when no other keeper can have a file in progress there.
  // NewId cannot be called from here: it opens the sequence file again, and its flock would wait
  // for the one already held.
  const int tmp = dir(State::kTmp);
  // What a keeper that was stopped left.
  RemoveLeftovers(tmp, kMessageTag);
  const uint64_t number = NextId(states_, lock.Last());
  const std::string id = FormatId(number);
  if (!StoreAtomically(dir(State::kNew), id, EncodeMessageFile(message),
                       {.tag = kMessageTag,
                        .temp_dir = tmp,
                        .durable = true,
                        .replace = false},
                       why)) {
    *why = "cannot write new/" + id + ": " + *why;
    return std::nullopt;
  }
  // Recorded only once the message is in place, so a failed write does not use up the number.
  lock.Store(number);
  return id;
}

bool Queue::Read(State state, const std::string& name, std::string* bytes,
                 std::string* why) const {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking the open. The checks below use the open descriptor, so they concern the very
  // file that is read.
  UniqueFd fd(::openat(dir(state), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    if (errno == ELOOP) {
      *why = "is a symbolic link";
      return false;
    }
    *why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  if (::fstat(fd.get(), &st) != 0) {
    *why = std::string("cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *why = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (static_cast<size_t>(st.st_size) > kMaxMessageFileBytes) {
    *why = "is longer than a message file can be";
  } else if (!ReadAll(fd.get(), bytes, kMaxMessageFileBytes + 1)) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
  } else {
    return true;
  }
  return false;
}

int64_t Queue::ModifiedTime(State state, const std::string& name) const {
  struct stat st;
  // A missing file gives 0, and a symbolic link gives its own time rather than its target's.
  if (::fstatat(dir(state), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  return st.st_mtim.tv_sec;
}

bool Queue::Move(State from, const std::string& name, State to,
                 const std::string& to_name, std::string_view reason,
                 std::string* why) {
  const std::string reason_name = to_name + std::string(kReasonSuffix);
  // The reason is written before the rename, so that a message does not appear in its new state
  // without it. If the rename fails, it is taken away again.
  if (!reason.empty() &&
      !StoreAtomically(dir(to), reason_name, reason,
                       {.tag = kReasonTag, .durable = true}, why)) {
    *why = "cannot write " + std::string(StateName(to)) + "/" + reason_name +
           ": " + *why;
    return false;
  }
  if (RenameNoReplace(dir(from), name.c_str(), dir(to), to_name.c_str()) != 0) {
    Fail(why, "cannot move " + std::string(StateName(from)) + "/" + name +
                  " to " + std::string(StateName(to)) + "/");
    if (!reason.empty()) ::unlinkat(dir(to), reason_name.c_str(), 0);
    return false;
  }
  ::unlinkat(dir(from), (name + std::string(kReasonSuffix)).c_str(), 0);
  // The target directory is synced first, so that the new name is on disk before the old one's
  // removal is forced there. A failure here returns false although the message has already moved.
  if (::fsync(dir(to)) != 0 || ::fsync(dir(from)) != 0) {
    return Fail(why, "cannot sync " + std::string(StateName(to)) + "/");
  }
  return true;
}

bool Queue::Remove(State state, const std::string& name, std::string* why) {
  // unlinkat gives EISDIR for a directory, and the second call then removes it if it is empty.
  if (::unlinkat(dir(state), name.c_str(), 0) != 0 &&
      (errno != EISDIR ||
       ::unlinkat(dir(state), name.c_str(), AT_REMOVEDIR) != 0)) {
    return Fail(why,
                "cannot remove " + std::string(StateName(state)) + "/" + name);
  }
  ::unlinkat(dir(state), (name + std::string(kReasonSuffix)).c_str(), 0);
  if (::fsync(dir(state)) != 0) {
    return Fail(why, "cannot sync " + std::string(StateName(state)) + "/");
  }
  return true;
}

std::string Queue::Reason(State state, const std::string& name) const {
  std::string text;
  UniqueFd fd(::openat(dir(state), (name + std::string(kReasonSuffix)).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // An absent or unreadable reason is no error to the caller: without a regular file to read,
    // the text is empty.
    ReadAll(fd.get(), &text, 64 * 1024);
  }
  return text;
}

void Queue::RemoveLeftoverReasons() {
  // Of the states, only held and failed are swept for reasons left half written.
  for (State state : {State::kHeld, State::kFailed}) {
    RemoveLeftovers(dir(state), kReasonTag);
  }
}

// An empty result has two meanings, told apart by `*why`: empty when another flush holds the lock,
// filled when the file could not be opened or locked. The lock lasts as long as the returned
// descriptor stays open.
UniqueFd Queue::TryFlushLock(std::string* why) {
  why->clear();
  UniqueFd fd = OpenLockFile(root_.get(), kFlushLockFile);
  if (!fd) {
    Fail(why, "cannot open " + path_ + "/" + kFlushLockFile);
    return fd;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      Fail(why, "cannot lock " + path_ + "/" + kFlushLockFile);
    }
    return UniqueFd();
  }
  return fd;
}

}  // namespace tavrin
