#ifndef TAVRIN_PLATFORM_ATOMIC_STORE_H_
#define TAVRIN_PLATFORM_ATOMIC_STORE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// Files put in place in one step: the content is written to a new
/// temporary file, which is then renamed to the file's name, so that a
/// reader finds the old file or the new one at the name, never a part.
///
/// A temporary file is named ".TAG.PID.N": TAG says whose files they are
/// (one kind of file per tag), PID is the writer's process id. A writer
/// killed between writing and renaming leaves its file; RemoveLeftovers
/// removes those whose writer no longer exists.

/// How StoreAtomically puts a file in place.
struct StoreOptions {
  /// Names the temporary files: ".TAG.PID.N". Not empty; no "." or "/".
  std::string_view tag;
  /// The open directory the temporary file is written in, on the same file
  /// system as the target directory (a maildir's tmp/ beside its new/), or
  /// -1 for the target directory itself.
  int temp_dir = -1;
  /// The file's content reaches the disk before the rename, and the target
  /// directory's entry after it: once the store succeeds, the file
  /// survives a power cut. Without it, readers still see the file change in
  /// one step, but a power cut may lose it.
  bool durable = false;
  /// A file already at the name is replaced. Without it the store fails
  /// (errno EEXIST) and leaves that file as it is.
  bool replace = true;
};

/// The process id in the name of a temporary file of `tag`; nothing for
/// any other name.
std::optional<pid_t> TemporaryFileWriter(std::string_view tag,
                                         std::string_view name);

/// Makes `content` the whole content of the file `name` in the open
/// directory `dir`, through a new temporary file (0600) renamed to it, as
/// `options` say. False when it could not be done, with `*why`, when
/// given, saying why (the system's words); then no temporary file is left
/// and the name is as it was, but for one case: a durable store that
/// replaces a file and then fails to flush the directory leaves the new
/// file at the name, and it may not survive a power cut.
bool StoreAtomically(int dir, const std::string& name,
                     std::string_view content, const StoreOptions& options,
                     std::string* why = nullptr);

/// Removes the temporary files of `tag` in the open directory `dir` that
/// writers which no longer exist left: the running user's own regular
/// files of that name only, never this process's. Failures are ignored.
void RemoveLeftovers(int dir, std::string_view tag);

}  // namespace tavrin

#endif  // TAVRIN_PLATFORM_ATOMIC_STORE_H_
