#ifndef TAVRIN_COMMON_PROGRAM_H_
#define TAVRIN_COMMON_PROGRAM_H_

#include <string_view>

#include "common/report.h"

namespace tavrin {

/// A program's main part: its arguments, and the reporter every message of
/// the process goes through. Yields the exit status.
using ProgramBody = int (*)(int argc, char** argv, Reporter& reporter);

/// What a program's main() does: makes the process's one reporter, before
/// anything else, and runs `body` with it. An exception that escapes
/// `body` is reported as "NAME: WHAT" ("unexpected failure" when it says
/// nothing) and yields 1, so that none leaves main().
int RunProgram(std::string_view name, ProgramBody body, int argc,
               char** argv) noexcept;

}  // namespace tavrin

#endif  // TAVRIN_COMMON_PROGRAM_H_
