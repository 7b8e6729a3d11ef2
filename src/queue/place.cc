#include "queue/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/private_dir.h"

namespace tavrin {

namespace {

constexpr char kPasswdFile[] = "/etc/passwd";

// The running user's entry in the user database's file.
std::optional<PasswdEntry> OwnEntry() {
  std::string text;
  UniqueFd fd(::open(kPasswdFile, O_RDONLY | O_CLOEXEC));
  if (!fd || !ReadAll(fd.get(), &text)) return std::nullopt;
  return FindPasswdEntry(text, ::geteuid());
}

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  const std::optional<PasswdEntry> entry = OwnEntry();
  if (entry && entry->home.starts_with("/")) return entry->home;
  return std::nullopt;
}

// The name of the running user's directory in the spool directory: the
// user's name, else (no entry, or a name that is no file name) the uid.
std::string SpoolName() {
  const std::optional<PasswdEntry> entry = OwnEntry();
  if (entry && !entry->name.empty() && entry->name[0] != '.' &&
      entry->name.find('/') == std::string::npos) {
    return entry->name;
  }
  return std::to_string(::geteuid());
}

}  // namespace

std::optional<PasswdEntry> FindPasswdEntry(std::string_view text, uid_t uid) {
  const std::string wanted = std::to_string(uid);
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? "" : text.substr(eol + 1);
    // name:password:uid:gid:comment:home:shell
    std::vector<std::string_view> fields;
    for (size_t colon; (colon = line.find(':')) != std::string_view::npos;) {
      fields.push_back(line.substr(0, colon));
      line.remove_prefix(colon + 1);
    }
    fields.push_back(line);
    if (fields.size() == 7 && fields[2] == wanted) {
      return PasswdEntry{std::string(fields[0]), std::string(fields[5])};
    }
  }
  return std::nullopt;
}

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

std::vector<QueuePlace> QueuePlaces() {
  std::vector<QueuePlace> places;
  struct stat st;
  if (::lstat(kSpoolDir, &st) == 0) {
    // Everyone's directories lie in it: only root (or the user) may own
    // it, and where others may make names in it, only a name's owner may
    // remove or replace it.
    QueuePlace& spool = places.emplace_back();
    if (!S_ISDIR(st.st_mode)) {
      spool.refusal = std::string(kSpoolDir) + " is not a directory";
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      spool.refusal = std::string(kSpoolDir) +
                      " is owned by another user (uid " +
                      std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
               (st.st_mode & S_ISVTX) == 0) {
      spool.refusal = std::string(kSpoolDir) +
                      " is writable by group or others and not sticky";
    }
    spool.path = std::string(kSpoolDir) + "/" + SpoolName();
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    places.push_back({CleanPath(state) + "/tavrin/queue", {}});
  } else if (std::optional<std::string> home = HomeDir()) {
    places.push_back({CleanPath(*home + "/.local/state") + "/tavrin/queue", {}});
  } else if (places.empty()) {
    places.push_back(
        {{},
         "no home directory is known: neither HOME nor XDG_STATE_HOME is "
         "set"});
  }
  return places;
}

QueuePlace LocateQueue() { return QueuePlaces().front(); }

}  // namespace tavrin
