/*
 * Puts something at the lock file's name in a temporary directory, has RefreshLock try to take it
 * for up to 20 ms, and compares the outcome with the table. Each round clears the name again for
 * the next.
 */
#include "token/refresh_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavrin {
namespace {

// What stands at the lock file's name decides whether the lock is taken,
// and only a holder makes the wait run out.
TEST(RefreshLockTest, TakesOnlyAFreeLockOfOurs) {
  char dir_template[] = "/tmp/tavrin-lock-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir_path = dir_template;
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  // Lives outside the table because the lock lasts only while this descriptor stays open. flock
  // ties a lock to the open file, not to the process, so one process can be both holder and
  // waiter.
  UniqueFd holder;
  const struct {
    const char* label;
    std::function<void(const std::string&)> plant;
    bool taken;
    bool gave_up;
  } kCases[] = {
      {"nothing", [](const std::string&) {}, true, false},
      {"a free lock file",
       [](const std::string& p) { UniqueFd(::creat(p.c_str(), 0600)); }, true,
       false},
      {"a lock file held by another",
       [&holder](const std::string& p) {
         holder.reset(::open(p.c_str(), O_RDWR | O_CREAT, 0600));
         ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
       },
       false, true},
      {"a symbolic link",
       [](const std::string& p) {
         ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0);
       },
       false, false},
      {"a directory",
       [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_path + "/token_1.lock";
    c.plant(path);
    {
      RefreshLock lock;
      EXPECT_EQ(
          lock.Take(dir.get(), "token_1.lock", std::chrono::milliseconds(20)),
          c.taken);
      EXPECT_EQ(lock.held(), c.taken);
      EXPECT_EQ(lock.gave_up_waiting(), c.gave_up);
    }
    holder.reset();
    // unlink removes a file or the link itself but fails on a directory, which rmdir then removes.
    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
  }
  ::rmdir(dir_path.c_str());
}

}  // namespace
}  // namespace tavrin
