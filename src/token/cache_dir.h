#ifndef TAVRIN_TOKEN_CACHE_DIR_H_
#define TAVRIN_TOKEN_CACHE_DIR_H_

#include <sys/stat.h>

#include <string>

#include "platform/fs.h"
#include "platform/private_dir.h"

namespace tavrin {

/// The base directory of the token cache: "/tmp/" on Linux, elsewhere the
/// invocation directory `conf_dir`.
std::string getCachePath(const std::string& conf_dir);

/// The cache directory: the base directory followed by "/.tavrin".
std::string CacheDir(const std::string& conf_dir);

/// The cache file's path for `agentid`.
std::string getFilePath(const std::string& conf_dir,
                        const std::string& agentid);

/// True when `a` and `b` describe one file with one content: same file,
/// size and modification time.
bool SameFile(const struct stat& a, const struct stat& b);

/// The cache directory a run uses, opened.
///
/// The directory lies in a world-writable place, so it is used only when
/// it is a private directory (see OpenPrivateDirectory). When the shared name is taken
/// by something that fails these rules (another user's directory, one that
/// others could change, a link, a file), the user's own directory beside
/// it, NAME-UID, serves instead: made 0700 when missing, and held to the
/// same rules.
struct CacheDirectory {
  UniqueFd fd;       // the directory, when usable
  std::string path;  // the directory opened, when usable
  /// Why there is no cache, to be said: "PARENT does not exist", or, when
  /// neither directory can be used, "PATH REASON, and OWN REASON" (paths
  /// made canonical). Empty when the directory is usable, or when it
  /// cannot be made or reached for another reason (a read-only or full
  /// file system): then there is no cache, and nothing to say.
  std::string refusal;
};

/// Opens the cache directory `dir` or, where the shared name is taken, the
/// user's own beside it. A missing `dir` is made (0755) in its parent; the
/// parent is never made.
CacheDirectory OpenCacheDirectory(const std::string& dir);

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_CACHE_DIR_H_
