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

/// What became of the configuration file at the start of a token request.
enum class ConfigFile {
  kNotLookedFor,  // there is no invocation directory (no argument zero)
  kAbsent,        // nothing at its name in the invocation directory
  kIgnored,       // another user could change it: reported, not read
  kApplied,       // its values replaced corpid and corpsecret
};

/// When "tavrin.ini" exists in `conf_dir`, replaces `corpid` and
/// `corpsecret` with its "corpid" and "corpsecret" keys of section
/// "tavrin" ("no value" when that section holds no key, or the file cannot
/// be read; the empty text when the section lacks the key). A file that
/// another user could have planted or changed (see UntrustedPlace; or a file
/// owned by neither the running user nor root, or writable by group or
/// others) is reported and ignored. An empty
/// `conf_dir` means there is no file to look for. The secret read is
/// handed to `reporter` at once. Yields what became of the file.
ConfigFile ApplyConfigFile(const std::string& conf_dir, Settings* settings,
                           Reporter& reporter);

/// The cause of the parameter failure (an empty corpid or corpsecret in
/// `settings`, after ApplyConfigFile said `file`): where the file was
/// looked for and why it gave no values, or which of them it left empty.
/// A relative `conf_dir` is shown from the working directory.
std::string ConfigCause(ConfigFile file, const std::string& conf_dir,
                        const Settings& settings);

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_CONFIG_H_
