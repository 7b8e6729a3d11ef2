#include "queue/flusher.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Only an exit of 0 removes a message, only 1 sends it again; everything
// that is not known (exit 4, a signal, a status tavrin does not use) holds
// it.
TEST(FlusherTest, Verdicts) {
  using End = ChildOutcome::End;
  const struct {
    End end;
    int code;
    Verdict verdict;
  } kCases[] = {
      {End::kExited, 0, Verdict::kDelivered},
      {End::kExited, 1, Verdict::kNotNow},
      {End::kExited, 2, Verdict::kOptionsRefused},
      {End::kExited, 3, Verdict::kRefused},
      {End::kExited, 4, Verdict::kMaybeDelivered},
      {End::kExited, 127, Verdict::kMaybeDelivered},
      {End::kSignaled, 9, Verdict::kMaybeDelivered},
      {End::kSignaled, 1, Verdict::kMaybeDelivered},
      {End::kNotStarted, 2, Verdict::kNotStarted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.end) * 1000 + c.code);
    EXPECT_EQ(Judge({c.end, c.code, "", ""}), c.verdict);
  }
}

// The stored options go back as "-name=value", so a value that starts
// with a dash stays a value; an empty one is left out. A text that cannot
// be an argument goes through standard input.
TEST(FlusherTest, CommandLine) {
  const QueuedMessage m{.first_tried = 1,
                        .dir = "/d",
                        .corpid = "",
                        .user = "-alice",
                        .toparty = "",
                        .totag = "3",
                        .agentid = "7",
                        .author = ""};
  const TavrinCall plain = CallFor(m, "/d/tavrin", "disk full");
  EXPECT_EQ(plain.argv,
            (std::vector<std::string>{"/d/tavrin", "-agentid=7", "-user=-alice",
                                      "-totag=3", "-msg=disk full"}));
  EXPECT_FALSE(plain.input);

  for (const std::string& text :
       {std::string("a\0b", 3), std::string(200 * 1024, 'x')}) {
    SCOPED_TRACE(text.size());
    const TavrinCall piped = CallFor(m, "/d/tavrin", text);
    EXPECT_EQ(piped.argv.back(), "-msgfile=-");
    EXPECT_EQ(piped.input, text);
  }
}

}  // namespace
}  // namespace tavrin
