#include "token/cache_dir.h"

#include <unistd.h>

#include <cerrno>

namespace tavrin {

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

CacheDirectory OpenCacheDirectory(const std::string& dir) {
  CacheDirectory opened;
  std::string why;
  opened.fd = OpenPrivateDirectory(dir, &why);
  if (!opened.fd && why.empty()) {
    // Nothing at the name: the first run makes the directory. Only the
    // directory: a root without /tmp (a container, a chroot) gets no /tmp
    // of the program's making.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno == ENOENT) {
      opened.refusal =
          CleanPath(dir.substr(0, dir.rfind('/') + 1)) + " does not exist";
      return opened;
    }
    opened.fd = OpenPrivateDirectory(dir, &why);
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
  opened.fd = MakePrivateDirectory(own, &own_why);
  if (opened.fd) {
    opened.path = own;
  } else {
    opened.refusal =
        CleanPath(dir) + " " + why + ", and " + CleanPath(own) + " " + own_why;
  }
  return opened;
}

}  // namespace tavrin
