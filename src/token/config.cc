#include "token/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "ini/ini.h"
#include "platform/fs.h"

namespace tavrin {

namespace {

bool OursOrRoots(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Why a file's owner or mode make it untrustworthy, or nothing.
std::string Untrusted(const struct stat& st) {
  if (!OursOrRoots(st)) {
    return "it is owned by another user (uid " + std::to_string(st.st_uid) +
           ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it is writable by group or others";
  }
  return {};
}

}  // namespace

std::string UntrustedPlace(const struct stat& dir, const struct stat* link) {
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (dir.st_mode & S_ISVTX) == 0) {
    return "its directory is writable by group or others and not sticky";
  }
  if (link != nullptr && S_ISLNK(link->st_mode) && !OursOrRoots(*link)) {
    return "it is a symbolic link owned by another user (uid " +
           std::to_string(link->st_uid) + ")";
  }
  return {};
}

namespace {

// Why the file's place in the directory `dir` is untrusted, or nothing.
std::string PlaceProblem(int dir) {
  struct stat dir_st {};
  struct stat link_st {};
  if (::fstat(dir, &dir_st) != 0) return "its directory cannot be examined";
  const bool named =
      ::fstatat(dir, "tavrin.ini", &link_st, AT_SYMLINK_NOFOLLOW) == 0;
  return UntrustedPlace(dir_st, named ? &link_st : nullptr);
}

// The status of the file opened as `fd`, or, when it could not be opened,
// of the one the name in `dir` leads to; false when neither can be had.
bool FileStatus(int dir, const UniqueFd& fd, struct stat* st) {
  if (fd) return ::fstat(fd.get(), st) == 0;
  return ::fstatat(dir, "tavrin.ini", st, 0) == 0;
}

}  // namespace

ConfigFile ApplyConfigFile(const std::string& conf_dir, Settings* settings,
                           Reporter& reporter) {
  if (conf_dir.empty()) return ConfigFile::kNotLookedFor;
  const std::string path = conf_dir + "/tavrin.ini";
  if (!isExist(path)) return ConfigFile::kAbsent;

  // Nobody but the running user and root may be able to change what the
  // file says: not through its directory (unless the directory is sticky,
  // where only a name's owner may replace it), nor through a symbolic link
  // at its name, nor in the file itself. The name is looked up in the
  // directory that was judged.
  UniqueFd dir(::open(conf_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    settings->corpid = kNoValue;
    settings->corpsecret = kNoValue;
    return ConfigFile::kApplied;
  }
  if (std::string why = PlaceProblem(dir.get()); !why.empty()) {
    reporter.Report("tavrin: ignoring " + path + ": " + why);
    return ConfigFile::kIgnored;
  }

  // Judge the file actually opened, or, when it cannot be opened, the one
  // the name leads to.
  UniqueFd fd(::openat(dir.get(), "tavrin.ini",
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!FileStatus(dir.get(), fd, &st)) {
    fd.reset();
    st = {};
    st.st_uid = ::geteuid();
  }
  if (std::string why = Untrusted(st); !why.empty()) {
    reporter.Report("tavrin: ignoring " + path + ": " + why);
    return ConfigFile::kIgnored;
  }

  std::string text;
  if (!fd || !S_ISREG(st.st_mode) || !ReadAll(fd.get(), &text)) {
    settings->corpid = kNoValue;
    settings->corpsecret = kNoValue;
    return ConfigFile::kApplied;
  }
  const IniFile ini = IniFile::Parse(text);
  settings->corpid = ini.Get("tavrin", "corpid").value_or(std::string(kNoValue));
  settings->corpsecret =
      ini.Get("tavrin", "corpsecret").value_or(std::string(kNoValue));
  reporter.AddSecret(settings->corpsecret);
  return ConfigFile::kApplied;
}

std::string ConfigCause(ConfigFile file, const std::string& conf_dir,
                        const Settings& settings) {
  const std::string path = conf_dir + "/tavrin.ini";
  switch (file) {
    case ConfigFile::kNotLookedFor:
      return "no tavrin.ini was looked for: the program was started without "
             "argument zero";
    case ConfigFile::kAbsent: {
      std::string dir = conf_dir;
      if (!dir.starts_with("/")) {
        if (std::optional<std::string> cwd = WorkingDirectory()) {
          dir = CleanPath(*cwd + "/" + dir);
        }
      }
      return "tavrin.ini was looked for in " + dir +
             ", the directory of the program's path as started, and is not "
             "there";
    }
    case ConfigFile::kIgnored:
      return path + " was not used, for the reason above";
    case ConfigFile::kApplied:
      break;
  }
  const bool id = settings.corpid.empty();
  const bool secret = settings.corpsecret.empty();
  return "the values come from " + path + ", which leaves " +
         (id && secret ? "corpid and corpsecret" : id ? "corpid" : "corpsecret") +
         " empty";
}

}  // namespace tavrin
