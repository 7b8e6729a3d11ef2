#ifndef TAVRIN_QUEUE_RUNNER_H_
#define TAVRIN_QUEUE_RUNNER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"

namespace tavrin {

/// The directory that tavrin-queue was started from, absolute: the
/// directory of argument zero as given (resolved against the working
/// directory, links not followed), or, when argument zero has no slash
/// (found through PATH), the directory of the running executable, so that
/// the working directory never chooses what runs. Nothing when it cannot
/// be told.
std::optional<std::string> OwnDirectory(std::string_view argv0);

/// The tavrin of the directory `dir` (`dir`/tavrin), judged as tavrin.ini
/// is before it runs: nobody but the running user and root may change what
/// runs, through the directory (unless sticky), a symbolic link at the
/// name, the file it leads to, or that file's directory. `refusal` says
/// why it may not run; empty when it may.
struct Program {
  std::string path;
  std::string refusal;
};
Program FindTavrin(const std::string& dir);

/// One run of a program, with an argument vector (no shell).
struct ChildRun {
  std::string path;                  // what to execute
  std::vector<std::string> argv;     // argument zero first
  std::optional<std::string> input;  // standard input's bytes; else
                                     // inherited
  bool capture_out = false;          // else standard output is inherited
  // Where standard error is also passed on as it comes, as it is; nowhere
  // when null.
  const Reporter* echo_err = nullptr;
};

/// How a run ended, with what it wrote (at most kCapturedBytes of each).
struct ChildOutcome {
  enum class End { kExited, kSignaled, kNotStarted };
  End end = End::kNotStarted;
  int code = 0;  // the exit status, the signal, or errno of the start
  std::string out;
  std::string err;
};
inline constexpr size_t kCapturedBytes = 64 * 1024;

ChildOutcome RunChild(const ChildRun& run);

/// The cause for a one-line report, from tavrin's standard error: the
/// first report that is not a note about ignored arguments, by the cause
/// line below it where there is one, else by its own text without the
/// "tavrin: " in front; "no reason given" when there is none.
std::string FirstCause(std::string_view err);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_RUNNER_H_
