// tavrin: delivers one text message through the corporate messaging
// service's HTTPS API, and prints the service's answer.

#include <curl/curl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/run.h"
#include "app/version.h"
#include "common/exit_status.h"
#include "common/program.h"
#include "net/tls_library.h"
#include "platform/fs.h"

namespace {

// libcurl's process-wide state, set up once for the process's life, on
// OpenSSL started as the program wants it (StartTlsLibrary).
class CurlGlobal {
 public:
  CurlGlobal()
      : ok_(tavrin::StartTlsLibrary() &&
            curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Overwrites the secret's bytes in the process's own argument memory, which
// every local user can read (ps, /proc/PID/cmdline). The settings hold their
// own copy by now. The views point into argv's strings, which are ours to
// change.
void HideFromProcessList(const std::vector<std::string_view>& sources) {
  for (std::string_view v : sources) {
    std::fill_n(const_cast<char*>(v.data()), v.size(), '*');
  }
}

// Writes the version to standard output (closed at the start when
// `stdout_closed`); yields the exit status.
int PrintVersion(bool stdout_closed, const tavrin::Reporter& reporter) {
  std::string why;
  if (stdout_closed) why = std::strerror(EBADF);
  if (stdout_closed ||
      !tavrin::WriteAll(STDOUT_FILENO, tavrin::VersionText(), &why)) {
    reporter.Report("tavrin: cannot write the version to standard output", why);
    return tavrin::kExitFailed;
  }
  return 0;
}

int Main(int argc, char** argv, tavrin::Reporter& reporter) {
  const tavrin::ClosedStandardDescriptors closed =
      tavrin::HoldClosedStandardDescriptors();
  // The process holds the secret and tokens in memory: a crash writes no
  // core file with them, and other users' tools may not read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed standard output or error must show up as a failed write, not
  // kill us: set before anything is written, the usage listing included.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<std::string> argv0;
  if (argc > 0 && argv[0] != nullptr) argv0 = argv[0];
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  tavrin::CommandLine command =
      tavrin::ParseCommandLine(argv0.value_or("tavrin"), args, reporter);
  // Before anything is read or made: no configuration file, no cache, no
  // connection.
  if (command.version) return PrintVersion(closed.out, reporter);
  // A message file that cannot be used is a command-line error: found
  // before a token is asked for. Read while the secrets' places in the
  // arguments still hold them, for its error line to mask.
  tavrin::ReadMessageFileOption(argv0.value_or("tavrin"), closed.in, reporter,
                                &command);
  if (command.exit_status) {
    reporter.Write(command.diagnostics);
    return *command.exit_status;
  }

  HideFromProcessList(command.secret_sources);
  HideFromProcessList(command.ignored_secret_sources);

  CurlGlobal curl;
  if (!curl.ok()) {
    reporter.Report("tavrin: cannot initialise libcurl");
    return tavrin::kExitFailed;
  }
  tavrin::Run run(std::move(command.settings), std::move(argv0),
                  tavrin::NetworkSettings::FromEnvironment(), reporter,
                  closed.out);
  // What follows the options is not sent: said before the run, so that a
  // message cut short by missing quotes does not go unnoticed.
  if (!command.ignored.empty()) {
    reporter.Report(tavrin::IgnoredArgumentsLine(command.ignored, reporter));
  }
  return run.sendmsg();
}

}  // namespace

int main(int argc, char** argv) {
  return tavrin::RunProgram("tavrin", Main, argc, argv);
}
