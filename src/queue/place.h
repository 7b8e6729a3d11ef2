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

/// Opens `path` as a private directory (see platform/private_dir.h); when
/// `create`, makes it first where nothing is at the name, and its missing
/// parents too when `parents` (0700, as the base directory specification
/// wants them). Nothing, with `*why` saying why ("PATH is owned by another
/// user (uid N)", "PATH does not exist"), otherwise.
UniqueFd OpenQueueDir(const std::string& path, bool create, bool parents,
                      std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_PLACE_H_
