/*
 * Checks the steps around running tavrin as a child process: finding the directory it is looked
 * for in, judging whether the file there may be run, running it, and drawing one reason from its
 * error output. FindTavrinTest builds real directories with chosen modes. The RunChild test starts
 * common system programs, so the exit code, signal and captured output come from real processes.
 */
#include "queue/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/fs.h"

namespace tavrin {
namespace {

TEST(RunnerTest, FirstCause) {
  // A "cause:" line wins over the line before it, the notice about ignored arguments is passed
  // over, and a leading "tavrin: " is cut off. Text without any of these is returned as it stands,
  // and empty output gets a fixed phrase.
  const struct {
    const char* err;
    const char* cause;
  } kCases[] = {
      {"", "no reason given"},
      {"tavrin: message refused by the service: errcode 1\n",
       "message refused by the service: errcode 1"},
      {"发送请求错误: https://h/x\n  cause: Couldn't connect to server\n"
       "token获取错误\n",
       "Couldn't connect to server"},
      {"tavrin: ignored 1 argument after the options: \"x\"\n"
       "tavrin: cannot connect\n",
       "cannot connect"},
      {"no line feed at the end", "no line feed at the end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(FirstCause(c.err), c.cause);
  }
}

// The directory tavrin is looked for in: argument zero's, made absolute;
// never the working directory for a name found through PATH.
TEST(RunnerTest, OwnDirectory) {
  const std::string cwd = *WorkingDirectory();
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating NUL, so the string is built from the returned length. Cutting at
  // the last slash then leaves the directory of the running test program, which is expected for a
  // bare name.
  std::string self(exe, static_cast<size_t>(n));
  self.resize(self.rfind('/'));
  // Paths are tidied as text, so "x" need not exist. A working directory of "/" has its own case,
  // as appending "/y" to it would give "//y".
  const struct {
    const char* argv0;
    std::string dir;
  } kCases[] = {
      {"/etc/tavrin/alice/tavrin-queue", "/etc/tavrin/alice"},
      {"/etc/tavrin//alice/./tavrin-queue", "/etc/tavrin/alice"},
      {"./x/../y/tavrin-queue", cwd == "/" ? "/y" : cwd + "/y"},
      {"tavrin-queue", self},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(OwnDirectory(c.argv0), c.dir);
  }
}

class FindTavrinTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-runner-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string dir_;
};

// Nobody but the user and root may change what runs: not through the
// directory (unless sticky), the file, or the directory a link leads to.
TEST_F(FindTavrinTest, JudgesWhatRuns) {
  const struct {
    const char* label;
    mode_t dir_mode;
    mode_t file_mode;
    bool linked;  // tavrin is a link to a file in a directory others write
    // The expected end of the refusal, since its start contains the random temporary path; empty
    // means the program is accepted.
    const char* refusal;
  } kCases[] = {
      {"private", 0755, 0755, false, ""},
      {"sticky directory", 01777, 0755, false, ""},
      {"directory others write", 0777, 0755, false,
       " is writable by group or others and not sticky"},
      {"file the group writes", 0755, 0775, false,
       "/tavrin is writable by group or others"},
      {"link into a directory others write", 0755, 0755, true,
       "/open is writable by group or others and not sticky"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The row's index names its directory, so the modes and links of one case cannot affect the
    // next.
    const std::string sub = dir_ + "/" + std::to_string(&c - kCases);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    std::string target = sub + "/tavrin";
    if (c.linked) {
      ASSERT_EQ(::mkdir((sub + "/open").c_str(), 0700), 0);
      ::chmod((sub + "/open").c_str(), 0777);
      target = sub + "/open/tavrin";
      ASSERT_EQ(::symlink(target.c_str(), (sub + "/tavrin").c_str()), 0);
    }
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT, 0700));
    // The mode given to open is subject to the umask; fchmod sets the exact bits.
    ASSERT_EQ(::fchmod(fd.get(), c.file_mode), 0);
    // The directory gets its final mode after its contents are in place.
    ASSERT_EQ(::chmod(sub.c_str(), c.dir_mode), 0);
    const Program p = FindTavrin(sub);
    // The path stays the name in `sub` even when that is a link, although the link's target is
    // judged too.
    EXPECT_EQ(p.path, sub + "/tavrin");
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(p.refusal, "");
    } else {
      EXPECT_TRUE(p.refusal.ends_with(c.refusal)) << p.refusal;
    }
  }
  EXPECT_NE(FindTavrin(dir_ + "/missing").refusal, "");
}

// No shell: the arguments arrive as given; the input is fed while the
// output is read; how it ended is told apart.
TEST(RunChildTest, Ends) {
  // 300 KiB is more than a pipe holds by default. Feeding it all before reading would leave cat
  // blocked on its output and the parent blocked on cat's input. The output kept stops at
  // kCapturedBytes, yet cat still exits with 0.
  const ChildOutcome echoed = RunChild(
      {"/bin/cat", {"cat"}, std::string(300 * 1024, 'x'), true, nullptr});
  EXPECT_EQ(echoed.end, ChildOutcome::End::kExited);
  EXPECT_EQ(echoed.code, 0);
  EXPECT_EQ(echoed.out.size(), kCapturedBytes);

  // A shell would expand $HOME and split at the semicolon; here both come back unchanged.
  const ChildOutcome args = RunChild(
      {"/bin/echo", {"echo", "$HOME", "a b", ";x"}, std::nullopt, true, nullptr});
  EXPECT_EQ(args.out, "$HOME a b ;x\n");

  // The shell sends the signal to itself, and `code` then holds the signal number instead of an
  // exit status.
  const ChildOutcome killed = RunChild(
      {"/bin/sh", {"sh", "-c", "kill -9 $$"}, std::nullopt, true, nullptr});
  EXPECT_EQ(killed.end, ChildOutcome::End::kSignaled);
  EXPECT_EQ(killed.code, SIGKILL);

  // When the program cannot be started, `code` is the errno value. ENOENT is 2 on Linux, so `end`
  // is what separates this from a child that exited with 2.
  const ChildOutcome missing =
      RunChild({"/nonexistent/tavrin", {"tavrin"}, std::nullopt, true, nullptr});
  EXPECT_EQ(missing.end, ChildOutcome::End::kNotStarted);
  EXPECT_EQ(missing.code, ENOENT);
}

}  // namespace
}  // namespace tavrin
