#ifndef TAVRIN_QUEUE_PLACE_H_
#define TAVRIN_QUEUE_PLACE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace tavrin {

/// The system's directory for every user's queue, made by the packages:
/// root's, mode 1733 (anyone may make a name in it, nobody but its owner
/// may list it or remove another's).
inline constexpr char kSpoolDir[] = "/var/spool/tavrin";

/// A place for one of the running user's queues: SPOOL/USER where the
/// spool directory exists, and $XDG_STATE_HOME/tavrin/queue (by default
/// ~/.local/state/tavrin/queue). `refusal` says why it cannot be used: the
/// spool directory is not safe to use, or no home directory is known.
struct QueuePlace {
  std::string path;
  std::string refusal;
};

/// Where the running user's queues may be, the one new messages are kept
/// in first: the spool directory's where it exists, then the one under
/// the home directory where a home is known (a message kept there before
/// the spool directory was made still waits there). Never empty: with no
/// spool directory and no home, the one place is a refusal.
std::vector<QueuePlace> QueuePlaces();

/// The place new messages are kept in: the first of QueuePlaces().
QueuePlace LocateQueue();

/// What the user database says of one user: the name and the home.
struct PasswdEntry {
  std::string name;
  std::string home;
};

/// The entry of `uid` in `text`, the user database's file (/etc/passwd):
/// the first line of seven fields whose third is `uid`. Read from the file
/// rather than through the C library's lookup, which a statically linked
/// program cannot use safely on another system: a user known only to a
/// directory service has no entry here, and is named by the uid.
std::optional<PasswdEntry> FindPasswdEntry(std::string_view text, uid_t uid);

/// Opens `path` as a private directory (see platform/private_dir.h); when
/// `create`, makes it first where nothing is at the name, and its missing
/// parents too when `parents` (0700, as the base directory specification
/// wants them). Nothing, with `*why` saying why ("PATH is owned by another
/// user (uid N)", "PATH does not exist"), otherwise.
UniqueFd OpenQueueDir(const std::string& path, bool create, bool parents,
                      std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_PLACE_H_
