/*
 * Checks that files and directories belong to the running user alone. MakePrivateDirectory creates
 * the directory if need be, then leaves the checks and the opening to OpenPrivateDirectory.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

std::string NotOurs(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return {};
}

UniqueFd OpenPrivateDirectory(const std::string& path, std::string* why) {
  why->clear();
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Kept now, since the lstat below may overwrite errno.
  const int open_error = errno;
  struct stat st;
  // An open directory is checked through its descriptor, so the answer is about the very directory
  // returned, even if the name changes meanwhile. The name itself is looked at only to say why the
  // open failed.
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

UniqueFd MakePrivateDirectory(const std::string& path, std::string* why) {
  // An existing name is no failure here: it goes through the same checks as a new directory.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = std::string("cannot be created: ") + std::strerror(errno);
    return UniqueFd();
  }
  UniqueFd fd = OpenPrivateDirectory(path, why);
  // Made, or found, and gone again before it could be opened.
  if (!fd && why->empty()) *why = "cannot be created";
  return fd;
}

}  // namespace tavrin
