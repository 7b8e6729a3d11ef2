#ifndef TAVRIN_TOKEN_CONFIG_H_
#define TAVRIN_TOKEN_CONFIG_H_

#include <sys/stat.h>

#include <string>

#include "common/report.h"
#include "common/settings.h"

namespace tavrin {

/// What a lookup yields when the section is missing or the file unreadable.
inline constexpr std::string_view kNoValue = "no value";

/// Why a configuration file is not trusted for where it lies, or nothing:
/// its directory `dir` lets group or others replace it (writable, and not
/// sticky), or `link`, the status of its name itself when that is known,
/// is a symbolic link owned by neither the running user nor root.
std::string UntrustedPlace(const struct stat& dir, const struct stat* link);

/// When "tavrin.ini" exists in `conf_dir`, replaces `corpid` and
/// `corpsecret` with its "corpid" and "corpsecret" keys of section
/// "tavrin" ("no value" when that section holds no key, or the file cannot
/// be read; the empty text when the section lacks the key). A file that
/// another user could have planted or changed (see UntrustedPlace; or a file
/// owned by neither the running user nor root, or writable by group or
/// others) is reported and ignored. An empty
/// `conf_dir` means there is no file to look for. The secret read is
/// handed to `reporter` at once.
void ApplyConfigFile(const std::string& conf_dir, Settings* settings,
                     Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_CONFIG_H_
