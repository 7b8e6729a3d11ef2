#ifndef TAVRIN_PLATFORM_FS_H_
#define TAVRIN_PLATFORM_FS_H_

#include <string>
#include <string_view>

namespace tavrin {

/// Lexically canonical form of a slash-separated path: repeated slashes
/// collapsed, "." elements dropped, ".." elements resolved against the
/// element before them (and dropped at the root), no trailing slash, "."
/// for an empty result. The file system is not consulted.
std::string CleanPath(std::string_view path);

/// The directory part of `argv0` exactly as the process received it: the
/// text up to the last slash, made canonical, or "." when there is no slash.
/// Not resolved through the search path or links.
std::string InvocationDir(std::string_view argv0);

/// Writes all of `data` to `fd`, retrying after interruptions and partial
/// writes. False when the descriptor refuses it; `errno` tells why.
bool WriteAll(int fd, std::string_view data);

/// True when the status of `path` can be read; any failure counts as false.
bool isExist(const std::string& path);

}  // namespace tavrin

#endif  // TAVRIN_PLATFORM_FS_H_
