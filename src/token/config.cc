#include "token/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ini/ini.h"
#include "platform/fs.h"

namespace tavrin {

namespace {

// Why a file's owner or mode make it untrustworthy, or nothing.
std::string Untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "it is owned by another user (uid " + std::to_string(st.st_uid) +
           ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it is writable by group or others";
  }
  return {};
}

}  // namespace

void ApplyConfigFile(const std::string& conf_dir, Settings* settings,
                     const Reporter& reporter) {
  if (conf_dir.empty()) return;
  const std::string path = conf_dir + "/tavrin.ini";
  if (!isExist(path)) return;

  // Judge the file actually opened, or, when it cannot be opened, the one
  // the path names.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd ? ::fstat(fd.get(), &st) != 0 : ::stat(path.c_str(), &st) != 0) {
    fd.reset();
    st = {};
    st.st_uid = ::geteuid();
  }
  if (std::string why = Untrusted(st); !why.empty()) {
    reporter.Report("tavrin: ignoring " + path + ": " + why);
    return;
  }

  std::string text;
  if (!fd || !S_ISREG(st.st_mode) || !ReadAll(fd.get(), &text)) {
    settings->corpid = kNoValue;
    settings->corpsecret = kNoValue;
    return;
  }
  const IniFile ini = IniFile::Parse(text);
  settings->corpid = ini.Get("tavrin", "corpid").value_or(std::string(kNoValue));
  settings->corpsecret =
      ini.Get("tavrin", "corpsecret").value_or(std::string(kNoValue));
}

}  // namespace tavrin
