#include "common/program.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavrin {
namespace {

// Whatever leaves the program's main part, main() gets an exit status and
// standard error a line that names the program.
TEST(ProgramTest, NothingEscapesMain) {
  const struct {
    ProgramBody body;
    int status;
    std::string err;
  } kCases[] = {
      {[](int argc, char**, Reporter&) { return argc + 2; }, 3, ""},
      {[](int, char**, Reporter& reporter) -> int {
         reporter.AddSecret("s3cret");
         throw std::runtime_error("cannot read s3cret");
       },
       1, "tavrin-x: cannot read ******\n"},
      {[](int, char**, Reporter&) -> int { throw 42; }, 1,
       "tavrin-x: unexpected failure\n"},
  };
  char name[] = "tavrin-x";
  char* argv[] = {name, nullptr};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    testing::internal::CaptureStderr();
    const int status = RunProgram("tavrin-x", c.body, 1, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace tavrin
