#include "queue/place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/private_dir.h"

namespace tavrin {

namespace {

// The running user's entry in the user database.
const struct passwd* OwnEntry() { return ::getpwuid(::geteuid()); }

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  const struct passwd* pw = OwnEntry();
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

UniqueFd OpenQueueDir(const std::string& path, bool create, bool parents,
                      std::string* why) {
  if (create && parents) {
    // Failures show when `path` itself is made.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
  }
  UniqueFd fd = create ? MakePrivateDirectory(path, why)
                       : OpenPrivateDirectory(path, why);
  if (!fd) *why = path + " " + (why->empty() ? "does not exist" : *why);
  return fd;
}

QueuePlace LocateQueue() {
  QueuePlace place;
  struct stat st;
  if (::lstat(kSpoolDir, &st) == 0) {
    // Everyone's directories lie in it: only root (or the user) may own
    // it, and where others may make names in it, only a name's owner may
    // remove or replace it.
    if (!S_ISDIR(st.st_mode)) {
      place.refusal = std::string(kSpoolDir) + " is not a directory";
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      place.refusal = std::string(kSpoolDir) +
                      " is owned by another user (uid " +
                      std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
               (st.st_mode & S_ISVTX) == 0) {
      place.refusal = std::string(kSpoolDir) +
                      " is writable by group or others and not sticky";
    }
    const struct passwd* pw = OwnEntry();
    const std::string user = pw != nullptr && pw->pw_name != nullptr &&
                                     pw->pw_name[0] != '\0' &&
                                     std::strchr(pw->pw_name, '/') == nullptr
                                 ? std::string(pw->pw_name)
                                 : std::to_string(::geteuid());
    place.path = std::string(kSpoolDir) + "/" + user;
    return place;
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    place.path = CleanPath(state) + "/tavrin/queue";
  } else if (std::optional<std::string> home = HomeDir()) {
    place.path = CleanPath(*home + "/.local/state") + "/tavrin/queue";
  } else {
    place.refusal =
        "no home directory is known: neither HOME nor XDG_STATE_HOME is set";
  }
  return place;
}

}  // namespace tavrin
