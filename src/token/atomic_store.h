#ifndef TAVRIN_TOKEN_ATOMIC_STORE_H_
#define TAVRIN_TOKEN_ATOMIC_STORE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// A file's content replaced in one step: written to a temporary file
/// beside it, which is then renamed over its name, so that a reader sees
/// the old content or the new, never a mixture.
///
/// The temporary files are named ".token.PID.N", PID being the writer's
/// process id. A writer killed between writing and renaming leaves its
/// file; RemoveLeftovers removes those whose writer no longer exists.

/// The process id in the name of such a temporary file; nothing for any
/// other name.
std::optional<pid_t> TemporaryFileWriter(std::string_view name);

/// Makes `content` the whole content of the file `name` in the directory
/// `dir`, through a new temporary file (0600) renamed over it. False when
/// it could not be done: then the name is as it was, and no temporary file
/// is left.
bool ReplaceAtomically(int dir, const std::string& name,
                       std::string_view content);

/// Removes the temporary files in the directory `dir` that writers which
/// no longer exist left: the running user's own regular files of that name
/// only, never this process's. Failures are ignored.
void RemoveLeftovers(int dir);

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_ATOMIC_STORE_H_
