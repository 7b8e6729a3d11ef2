#ifndef TAVRIN_QUEUE_STORE_H_
#define TAVRIN_QUEUE_STORE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "queue/message_file.h"
#include "queue/sequence.h"

namespace tavrin {

/// The states of a kept message, each a directory of the queue; a message
/// is in exactly one. A file is written in kTmp and renamed into kNew: the
/// rename is what keeps it, so no reader sees half a message.
enum class State { kTmp, kNew, kSending, kHeld, kFailed };

/// The directory name of `state`: "tmp", "new", "sending", "held", "failed".
std::string_view StateName(State state);

/// The suffix of the file beside a held or failed message that says why it
/// is there.
inline constexpr std::string_view kReasonSuffix = ".why";

/// A user's queue directory, opened and checked: it and each state
/// directory are real directories of the running user that nobody else
/// may write. Every name is looked up in the directories checked, never
/// through a path again.
class Queue {
 public:
  /// Opens the queue at `path`; when `create`, makes what is missing
  /// (0700), with the parents of `path` when `parents`. Nothing, with
  /// `*why`, when it cannot be used.
  static std::optional<Queue> Open(const std::string& path, bool create,
                                   bool parents, std::string* why);

  const std::string& path() const { return path_; }

  /// Keeps `message` in kNew under a new ID, durably: written in kTmp,
  /// synced, renamed, the directory synced. Its ID, or nothing with `*why`
  /// (a full disk, say) and nothing left behind.
  std::optional<std::string> Keep(const QueuedMessage& message,
                                  std::string* why);

  /// A new ID, larger than every ID in the queue and every one handed out
  /// before, so that IDs sort in the order they were taken whatever the
  /// clock does. Nothing, with `*why`, when the sequence cannot be had.
  std::optional<std::string> NewId(std::string* why);

  /// The names in `state` but the reason files: message IDs in their order
  /// first, then any other names, sorted.
  std::vector<std::string> Names(State state) const;

  /// Reads the message file `name` in `state`: a regular file of the
  /// running user no longer than a message file can be. False, with
  /// `*why`, otherwise.
  bool Read(State state, const std::string& name, std::string* bytes,
            std::string* why) const;

  /// When `name` in `state` was last changed, UTC seconds; 0 if unknown.
  int64_t ModifiedTime(State state, const std::string& name) const;

  /// Moves `name` from `from` to `to` as `to_name`, never over a name
  /// there; with `reason` not empty, writes it beside (`to_name` + ".why")
  /// first. The destination directory is synced. False, with `*why`.
  bool Move(State from, const std::string& name, State to,
            const std::string& to_name, std::string_view reason,
            std::string* why);

  /// Removes `name` in `state`, and its reason file; syncs the directory.
  bool Remove(State state, const std::string& name, std::string* why);

  /// The reason file's text beside `name` in `state`, or empty.
  std::string Reason(State state, const std::string& name) const;

  /// Removes what writers of reason files that were stopped left.
  void RemoveLeftoverReasons();

  /// Takes the queue's flush lock: held while the descriptor is open.
  /// Nothing when another process holds it, or it cannot be had (`*why`
  /// then says why).
  UniqueFd TryFlushLock(std::string* why);

 private:
  Queue(UniqueFd root, std::string path)
      : root_(std::move(root)), path_(std::move(path)) {}
  int dir(State state) const {
    return states_[static_cast<size_t>(state)].get();
  }

  UniqueFd root_;
  std::string path_;
  std::array<UniqueFd, 5> states_;
};

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_STORE_H_
