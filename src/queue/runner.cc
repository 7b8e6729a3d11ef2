/*
 * Finds the tavrin beside tavrin-queue, judges whether it may run, and runs it as a child while
 * keeping what it writes. OwnDirectory yields the directory, FindTavrin turns it into a path and
 * perhaps a refusal, which the caller must test because RunChild does not. RunChild forks,
 * StartChild becomes the program, and one poll loop feeds its input and drains its outputs until
 * both close. The pipe `failed` tells a program that never started from one that ran and failed.
 * FirstCause cuts the captured standard error down to one line.
 */
#include "queue/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fs.h"

namespace tavrin {

namespace {

bool OursOrRoots(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Why others could change what is in the directory `st`, or empty.
std::string OpenDirectory(const struct stat& st, const std::string& shown) {
  // The sticky bit stops a writer from removing or renaming another user's names, so mode 1777
  // passes here while 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return shown + " is writable by group or others and not sticky";
  }
  if (!OursOrRoots(st)) {
    return shown + " is owned by another user (uid " +
           std::to_string(st.st_uid) + ")";
  }
  return {};
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A slash at index 0 is the root itself: "/tavrin" gives "/" rather than an empty name, and
  // "/opt/bin/tavrin" gives "/opt/bin".
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::optional<std::string> OwnDirectory(std::string_view argv0) {
  if (argv0.find('/') == std::string_view::npos) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink does not report truncation, so a result that fills the buffer counts as cut off.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return DirName(std::string(buf, static_cast<size_t>(n)));
  }
  std::string dir = InvocationDir(argv0);
  if (dir.starts_with("/")) return dir;
  const std::optional<std::string> cwd = WorkingDirectory();
  if (!cwd) return std::nullopt;
  return CleanPath(*cwd + "/" + dir);
}

Program FindTavrin(const std::string& dir) {
  Program program{dir + "/tavrin", {}};
  std::string& why = program.refusal;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    why = dir + " cannot be examined: " + std::strerror(errno);
    return program;
  }
  if (why = OpenDirectory(st, dir); !why.empty()) return program;
  // lstat examines the name itself, so that a link's own owner is judged before the link is
  // followed.
  if (::lstat(program.path.c_str(), &st) != 0) {
    why = program.path + " cannot be examined: " + std::strerror(errno);
    return program;
  }
  if (S_ISLNK(st.st_mode) && !OursOrRoots(st)) {
    why = program.path + " is a symbolic link owned by another user (uid " +
          std::to_string(st.st_uid) + ")";
    return program;
  }
  // The checks from here on concern the resolved file and its directory, while program.path stays
  // the name in `dir`.
  std::unique_ptr<char, FreeDeleter> real(
      ::realpath(program.path.c_str(), nullptr));
  if (!real) {
    why = program.path + " cannot be resolved: " + std::strerror(errno);
    return program;
  }
  const std::string target = real.get();
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = target + " is not a regular file";
  } else if (!OursOrRoots(st)) {
    why = target + " is owned by another user (uid " +
          std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // No sticky exemption here: that bit guards the names in a directory, not the bytes of a file.
    why = target + " is writable by group or others";
  } else if (struct stat parent;
             ::stat(DirName(target).c_str(), &parent) != 0) {
    why = DirName(target) + " cannot be examined: " + std::strerror(errno);
  } else {
    why = OpenDirectory(parent, DirName(target));
  }
  return program;
}

namespace {

// A pipe whose ends close when it goes.
struct Pipe {
  UniqueFd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// Reads what is there from `fd` into `*kept` (up to kCapturedBytes), and
// writes it on through `echo` when not null. False at the end.
bool Drain(const UniqueFd& fd, std::string* kept, const Reporter* echo) {
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::string_view chunk(buf, static_cast<size_t>(n));
  if (echo != nullptr) echo->Write(chunk);
  // Past the cap, bytes are still read and echoed but not kept, so that the child does not block
  // on a full pipe. With 65000 bytes kept and 4096 read, 536 are appended.
  if (kept->size() < kCapturedBytes) {
    kept->append(chunk.substr(0, kCapturedBytes - kept->size()));
  }
  return true;
}

[[noreturn]] void StartChild(const ChildRun& run, Pipe& in, Pipe& out,
                             Pipe& err, Pipe& failed) {
  // The copies dup2 makes stay open across execv, while the pipe ends themselves are
  // close-on-exec.
  if (run.input) ::dup2(in.read.get(), STDIN_FILENO);
  if (run.capture_out) ::dup2(out.write.get(), STDOUT_FILENO);
  ::dup2(err.write.get(), STDERR_FILENO);
  // An ignored signal stays ignored across execv, so the default is put back for the program.
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv;
  for (const std::string& a : run.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(run.path.c_str(), argv.data());
  // Reached only when execv failed. errno is saved before another call can change it, and _exit
  // skips the exit handlers and stdio buffers copied from the parent.
  const int error = errno;
  (void)!::write(failed.write.get(), &error, sizeof error);
  ::_exit(127);
}

}  // namespace

ChildOutcome RunChild(const ChildRun& run) {
  ChildOutcome outcome;
  Pipe in, out, err, failed;
  if ((run.input && !in.Open()) || (run.capture_out && !out.Open()) ||
      !err.Open() || !failed.Open()) {
    outcome.code = errno;
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.code = errno;
    return outcome;
  }
  if (pid == 0) StartChild(run, in, out, err, failed);

  // The parent must drop the child's ends. If it held a write end of `out` or `err`, that pipe
  // would never reach its end and the loop below would not finish.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  failed.write.reset();
  // A blocking write larger than the room in the pipe would stall this loop, and with it the
  // reading of the outputs.
  if (run.input) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  std::string_view input = run.input ? std::string_view(*run.input) : "";
  // With nothing to feed, closing now lets the child see the end of its input at once.
  if (input.empty()) in.write.reset();
  // Feeds standard input while reading the outputs, so that neither side
  // waits on a full pipe.
  for (;;) {
    struct pollfd fds[3] = {{out.read.get(), POLLIN, 0},
                            {err.read.get(), POLLIN, 0},
                            {in.write.get(), POLLOUT, 0}};
    // poll skips negative descriptors, so a pipe that is closed or was never opened keeps its
    // slot. The loop ends with the outputs, even when input is left over.
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !Drain(out.read, &outcome.out, nullptr)) {
      out.read.reset();
    }
    if (fds[1].revents != 0 && !Drain(err.read, &outcome.err, run.echo_err)) {
      err.read.reset();
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.write.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) {
        in.write.reset();  // taken whole, or no longer read
      }
    }
  }
  in.write.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.code = errno;
      return outcome;
    }
  }
  int start_error = 0;
  // A successful execv closes the last write end, so this read then finds the end of the pipe. A
  // whole int means that the program never started.
  if (::read(failed.read.get(), &start_error, sizeof start_error) ==
      static_cast<ssize_t>(sizeof start_error)) {
    outcome.code = start_error;
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    outcome.end = ChildOutcome::End::kSignaled;
    outcome.code = WTERMSIG(status);
  } else {
    outcome.end = ChildOutcome::End::kExited;
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

std::string FirstCause(std::string_view err) {
  const auto take_line = [&err] {
    const size_t eol = err.find('\n');
    const std::string_view line = err.substr(0, eol);
    err = eol == std::string_view::npos ? "" : err.substr(eol + 1);
    return line;
  };
  while (!err.empty()) {
    std::string_view line = take_line();
    if (line.starts_with("tavrin: ignored ") || line.empty()) continue;
    // The cause below a report says best why it failed.
    constexpr std::string_view kCause = "  cause: ";
    // take_line has already moved `err` past the report, so the line below it is at the front.
    // "tavrin: not sent" followed by "  cause: timed out" yields "timed out"; without the second
    // line it yields "not sent".
    if (err.starts_with(kCause)) {
      line = take_line().substr(kCause.size());
    } else if (line.starts_with("tavrin: ")) {
      line.remove_prefix(8);
    }
    return std::string(line);
  }
  return "no reason given";
}

}  // namespace tavrin
