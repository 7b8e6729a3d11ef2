/*
 * Checks the path and descriptor helpers: how a program's directory is derived from its argument
 * zero, how ReadAll and WriteAll treat limits, partial writes and full pipes, and what isExist
 * reports. The write loop is tested twice. WriteAllWith runs against scripted write and wait
 * callbacks, which makes rare results repeatable, and WriteAll then runs against a real pipe with
 * a reader thread.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(FsTest, InvocationDir) {
  // The last component is dropped and the rest is tidied as text. For "a/../../tavrin" that leaves
  // "a/../..", where "a/.." cancels out and ".." remains. Above the root a ".." has no effect, but
  // at the start of a relative path it is kept.
  static const struct {
    std::string_view argv0, dir;
  } kCases[] = {
      {"tavrin", "."},
      {"", "."},
      {"./tavrin", "."},
      {"/opt/tools/send", "/opt/tools"},
      {"/tavrin", "/"},
      {"//opt//tools///send", "/opt/tools"},
      {"/opt/./a/../tools/send", "/opt/tools"},
      {"/../../x", "/"},
      {"../../bin/tavrin", "../../bin"},
      {"a/../../tavrin", ".."},
      {"a/b/../../tavrin", "."},
      {"bin/", "bin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.argv0));
    EXPECT_EQ(InvocationDir(c.argv0), c.dir);
  }
}

TEST(FsTest, ReadAllStopsAtItsLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  {
    // The inner scope closes the write end, so the last ReadAll meets the end of the data instead
    // of waiting for more.
    UniqueFd write_end(fds[1]);
    ASSERT_TRUE(WriteAll(write_end.get(), "0123456789"));
  }
  std::string text = "x";  // appended to, not replaced
  // The limit counts the bytes this call reads, not the length of `text`: four are added to the
  // one already there.
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 4));
  EXPECT_EQ(text, "x0123");
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 0));
  EXPECT_EQ(text, "x0123");
  EXPECT_TRUE(ReadAll(read_end.get(), &text, 100));  // the end comes first
  EXPECT_EQ(text, "x0123456789");
}

// Each row: what the successive write calls do (a byte count, or -errno),
// whether WriteAll succeeds, the reason it gives, and how often it waited.
TEST(FsTest, WriteAllLoop) {
  static const struct {
    const char* label;
    std::vector<long> writes;
    bool ok;
    std::string_view why;
    int waits;
  } kCases[] = {
      {"all at once", {6}, true, "", 0},
      {"in parts", {2, 3, 1}, true, "", 0},
      {"interrupted", {-EINTR, 6}, true, "", 0},
      {"full, then room", {4, -EAGAIN, -EAGAIN, 2}, true, "", 2},
      {"took nothing", {3, 0}, false, "the output took no bytes", 0},
      {"closed reader", {-EPIPE}, false, std::strerror(EPIPE), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    size_t call = 0;
    int waits = 0;
    std::string written;
    errno = ENOENT;  // stale: must never be the reason given
    std::string why;
    const bool ok = WriteAllWith(
        [&](const char* bytes, size_t size) -> long {
          // at() throws if the loop writes more often than the row lists; the later check of
          // `call` catches too few writes.
          const long r = c.writes.at(call++);
          if (r < 0) {
            errno = static_cast<int>(-r);
            return -1;
          }
          // The loop may be offering fewer bytes than the row's count, and min keeps the append
          // inside them.
          written.append(bytes, std::min(size, static_cast<size_t>(r)));
          return r;
        },
        [&] {
          ++waits;
          return true;
        },
        "abcdef", &why);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(call, c.writes.size());
    // After a failure `written` holds a part at most, so the content is compared on success alone.
    if (ok) {
      EXPECT_EQ(written, "abcdef");
    }
  }
}

// A non-blocking pipe that fills is waited on until the reader makes room.
TEST(FsTest, WriteAllWaitsForAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string data(1 << 20, 'x');  // far more than a pipe holds
  std::string received;
  // The reader has to run before the write starts: with nobody emptying the pipe, WriteAll would
  // wait without end.
  std::thread reader([&] { ReadAll(read_end.get(), &received); });
  std::string why;
  const bool ok = WriteAll(write_end.get(), data, &why);
  // ReadAll returns at the end of the data, which comes once the write end is closed. Joining
  // first would hang.
  write_end.reset();
  reader.join();
  EXPECT_TRUE(ok) << why;
  EXPECT_EQ(received.size(), data.size());
}

TEST(FsTest, IsExist) {
  EXPECT_TRUE(isExist("/"));
  EXPECT_TRUE(isExist("/proc/self"));
  EXPECT_FALSE(isExist("/nonexistent/path/for/sure"));
  EXPECT_FALSE(isExist(""));
}

}  // namespace
}  // namespace tavrin
