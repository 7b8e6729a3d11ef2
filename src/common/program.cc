#include "common/program.h"

#include <exception>
#include <string>

#include "common/exit_status.h"

namespace tavrin {

namespace {

// Reports a failure that ended the run early; a failure to report it
// leaves nowhere else to tell.
void ReportEnd(const Reporter& reporter, std::string_view name,
               std::string_view what) noexcept {
  try {
    reporter.Report(std::string(name) + ": " + std::string(what));
  } catch (...) {
  }
}

}  // namespace

int RunProgram(std::string_view name, ProgramBody body, int argc,
               char** argv) noexcept {
  Reporter reporter;
  try {
    return body(argc, argv, reporter);
  } catch (const std::exception& e) {
    ReportEnd(reporter, name, e.what());
  } catch (...) {
    ReportEnd(reporter, name, "unexpected failure");
  }
  return kExitFailed;
}

}  // namespace tavrin
