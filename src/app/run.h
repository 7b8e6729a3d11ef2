#ifndef TAVRIN_APP_RUN_H_
#define TAVRIN_APP_RUN_H_

#include <optional>
#include <string>

#include "common/report.h"
#include "common/settings.h"
#include "net/https_client.h"

namespace tavrin {

struct Verdict;

/// One run of the program: obtain a token, send the message, write the
/// service's answer. Owns the settings, the reporter and the HTTPS client
/// for the run's whole life.
class Run {
 public:
  /// `argv0` is argument zero as the process received it, or nothing when
  /// the process was started without one. `stdout_closed`: standard output
  /// was closed at the start (see HoldClosedStandardDescriptors); writing
  /// the answer then fails as it would on the closed descriptor.
  Run(Settings settings, std::optional<std::string> argv0,
      NetworkSettings network, bool stdout_closed = false);

  /// Performs the run and yields the process's exit status.
  int sendmsg();

  /// The invocation directory: where the configuration file is looked for.
  /// Empty when the process had no argument zero.
  std::string getConfPath() const;

  /// The run's reporter, which knows its secrets from the start.
  const Reporter& reporter() const { return reporter_; }

 private:
  // Writes the service's 200 answer and its line feed to standard output,
  // reports what it says when that is not a delivery, and yields the exit
  // status.
  int WriteAnswer(std::string answer, const std::string& cut,
                  const Verdict& verdict);

  Settings settings_;
  std::optional<std::string> argv0_;
  bool stdout_closed_;
  Reporter reporter_;
  HttpsClient client_;
};

}  // namespace tavrin

#endif  // TAVRIN_APP_RUN_H_
