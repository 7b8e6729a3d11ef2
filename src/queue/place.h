#ifndef TAVRIN_QUEUE_PLACE_H_
#define TAVRIN_QUEUE_PLACE_H_

#include <string>

#include "platform/fs.h"

namespace tavrin {

/// The system's directory for every user's queue, made by the packages:
/// root's, mode 1733 (anyone may make a name in it, nobody but its owner
/// may list it or remove another's).
inline constexpr char kSpoolDir[] = "/var/spool/tavrin";

/// The running user's queue directory: SPOOL/USER where the spool
/// directory exists, else $XDG_STATE_HOME/tavrin/queue (by default
/// ~/.local/state/tavrin/queue). `refusal` says why there is none: the
/// spool directory is not safe to use, or no home directory is known.
struct QueuePlace {
  std::string path;
  std::string refusal;
};
QueuePlace LocateQueue();

/// Opens `path` as a private directory: a real directory (not reached
/// through a symbolic link) of the running user that nobody else may
/// write. When `create` and nothing is at the name, makes it (0700) first,
/// and its missing parents too when `parents`. Nothing, with `*why` saying
/// why ("PATH is owned by another user (uid N)"), otherwise.
UniqueFd OpenPrivateDir(const std::string& path, bool create, bool parents,
                        std::string* why);

/// As OpenPrivateDir, for the entry `name` of the open directory `dir`
/// (shown as `shown` in `*why`).
UniqueFd OpenPrivateDirAt(int dir, const std::string& name,
                          const std::string& shown, bool create,
                          std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_PLACE_H_
