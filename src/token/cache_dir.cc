#include "token/cache_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

namespace {

// Opens `path` as a cache directory: a real directory (not reached through
// a symbolic link) of the running user that nobody else may write. Yields
// nothing otherwise, with `*why` saying why, or empty when nothing stands
// at the name (or it cannot be reached).
UniqueFd OpenOwnDir(const std::string& path, std::string* why) {
  why->clear();
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
  struct stat st;
  if (fd ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
    return UniqueFd();
  }
  if (S_ISLNK(st.st_mode)) {
    *why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    *why = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "is writable by group or others";
  } else if (!fd) {
    *why = std::string("cannot be opened: ") + std::strerror(open_error);
  } else {
    return fd;
  }
  return UniqueFd();
}

}  // namespace

std::string getCachePath(const std::string& conf_dir) {
#ifdef __linux__
  (void)conf_dir;
  return "/tmp/";
#else
  return conf_dir;
#endif
}

std::string CacheDir(const std::string& conf_dir) {
  return getCachePath(conf_dir) + "/.tavrin";
}

std::string getFilePath(const std::string& conf_dir,
                        const std::string& agentid) {
  return CacheDir(conf_dir) + "/token_" + agentid + ".tmp";
}

std::string NotOurs(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return {};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

CacheDirectory OpenCacheDirectory(const std::string& dir) {
  CacheDirectory opened;
  std::string why;
  opened.fd = OpenOwnDir(dir, &why);
  if (!opened.fd && why.empty()) {
    // Nothing at the name: the first run makes the directory. Only the
    // directory: a root without /tmp (a container, a chroot) gets no /tmp
    // of the program's making.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno == ENOENT) {
      opened.refusal =
          CleanPath(dir.substr(0, dir.rfind('/') + 1)) + " does not exist";
      return opened;
    }
    opened.fd = OpenOwnDir(dir, &why);
  }
  if (opened.fd) {
    opened.path = dir;
    return opened;
  }
  // Unreachable, or cannot be made: no cache, as always.
  if (why.empty()) return opened;

  // The shared name is taken: another user's directory (a test run as
  // root made it first, say), or one that others could change. This
  // user's own directory beside it serves instead, made private; it is
  // held to the same rules.
  const std::string own = dir + "-" + std::to_string(::geteuid());
  std::string own_why;
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    own_why = std::string("cannot be created: ") + std::strerror(errno);
  } else {
    opened.fd = OpenOwnDir(own, &own_why);
    if (!opened.fd && own_why.empty()) own_why = "cannot be created";
  }
  if (opened.fd) {
    opened.path = own;
  } else {
    opened.refusal =
        CleanPath(dir) + " " + why + ", and " + CleanPath(own) + " " + own_why;
  }
  return opened;
}

}  // namespace tavrin
