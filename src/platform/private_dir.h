#ifndef TAVRIN_PLATFORM_PRIVATE_DIR_H_
#define TAVRIN_PLATFORM_PRIVATE_DIR_H_

#include <sys/stat.h>

#include <string>

#include "platform/fs.h"

namespace tavrin {

/// A private directory is one that only the running user can change: a
/// real directory (its name is no symbolic link) of the running user's
/// effective uid that neither group nor others may write. What lies in one
/// was put there by the user, so its files can be trusted once they are
/// the user's own (NotOurs).

/// Why the file `st` describes is not one of the running user's own files:
/// "is not a regular file", or "is owned by another user (uid N)". The
/// empty text when it is.
std::string NotOurs(const struct stat& st);

/// Opens `path` as a private directory. Nothing otherwise, with `*why`
/// saying why: "is a symbolic link", "is not a directory", "is owned by
/// another user (uid N)", "is writable by group or others", or "cannot be
/// opened: REASON"; or with `*why` empty when nothing stands at the name
/// (or its status cannot be read). Only the last element of `path` is
/// checked: the directories above it are the caller's to choose.
UniqueFd OpenPrivateDirectory(const std::string& path, std::string* why);

/// As OpenPrivateDirectory, but where nothing stands at `path` the
/// directory is made first (0700, less what the umask takes; its parent
/// is never made). Nothing otherwise, with `*why` always saying why: as
/// OpenPrivateDirectory, or "cannot be created: REASON".
UniqueFd MakePrivateDirectory(const std::string& path, std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_PLATFORM_PRIVATE_DIR_H_
