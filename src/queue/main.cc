// tavrin-queue: sends a message with tavrin, keeps it when it could not be
// delivered, and sends what was kept once the service answers again.

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/program.h"
#include "common/report.h"
#include "platform/fs.h"
#include "queue/flush.h"
#include "queue/inspect.h"
#include "queue/options.h"
#include "queue/send.h"

namespace {

int Main(int argc, char** argv, tavrin::Reporter& reporter) {
  tavrin::HoldClosedStandardDescriptors();
  // A secret given on the command line is in memory: no core file.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed pipe shows up as a failed write, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> views(argv + std::min(argc, 1), argv + argc);
  // What tavrin gets, copied before the secret is hidden below.
  const std::vector<std::string> args(views.begin(), views.end());
  const tavrin::QueueCommand command = tavrin::ParseQueueCommand(views);
  if (command.exit_status) {
    tavrin::WriteAll(STDOUT_FILENO, command.plugin_line);
    reporter.Write(command.diagnostics);
    return *command.exit_status;
  }
  for (std::string_view secret : command.secret_sources) {
    reporter.AddSecret(std::string(secret));
  }
  // The process's own argument memory, which every local user can read
  // (ps, /proc/PID/cmdline), no longer shows the secret. The views point
  // into argv's strings, which are ours to change.
  for (std::string_view secret : command.secret_sources) {
    std::fill_n(const_cast<char*>(secret.data()), secret.size(), '*');
  }
  switch (command.mode) {
    case tavrin::QueueMode::kSend:
      return tavrin::SendOrKeep(command, args, argv0, reporter);
    case tavrin::QueueMode::kFlush:
      return tavrin::Flush(command.maxage, reporter);
    case tavrin::QueueMode::kList:
      return tavrin::ListQueue(reporter);
    case tavrin::QueueMode::kCheck:
      return tavrin::CheckQueue(command.warn, command.crit, reporter);
    case tavrin::QueueMode::kForget:
      return tavrin::ForgetMessage(command.id, reporter);
  }
  return tavrin::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  return tavrin::RunProgram("tavrin-queue", Main, argc, argv);
}
