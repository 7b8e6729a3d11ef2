#include "token/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace tavrin {
namespace {

TEST(CacheTest, AgeRule) {
  constexpr std::int64_t kNow = 1'800'000'000;
  EXPECT_TRUE(IsFresh(kNow, kNow));
  EXPECT_TRUE(IsFresh(kNow, kNow - 100));
  EXPECT_TRUE(IsFresh(kNow, kNow - 7128));
  EXPECT_FALSE(IsFresh(kNow, kNow - 7129));
  EXPECT_FALSE(IsFresh(kNow, kNow - 7130));
  // Dated ahead of the clock: the clock was set back since, the token's
  // real age is unknown.
  EXPECT_FALSE(IsFresh(kNow, kNow + 1));
  EXPECT_FALSE(IsFresh(kNow, kNow + 86400));
  // The ends of the range: no overflow (UBSan would stop the test).
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(IsFresh(kNow, kMin));
  EXPECT_FALSE(IsFresh(kNow, kMax));
  EXPECT_FALSE(IsFresh(kMax, kMin));
  EXPECT_FALSE(IsFresh(kMin, kMax));
  EXPECT_TRUE(IsFresh(kMin, kMin));
  EXPECT_TRUE(IsFresh(kMax, kMax - 7128));
  static_assert(!IsFresh(kMax, kMin) && IsFresh(kMin, kMin));
}

TEST(CacheTest, OnlyTokensAreKept) {
  EXPECT_TRUE(HoldsToken("T1"));
  EXPECT_TRUE(HoldsToken("error "));
  EXPECT_TRUE(HoldsToken("Error"));
  EXPECT_FALSE(HoldsToken("error"));
  EXPECT_FALSE(HoldsToken(""));
  // What the message's address cannot carry would fail every send.
  EXPECT_FALSE(HoldsToken("T1\n"));
  EXPECT_FALSE(HoldsToken(std::string("T\0" "1", 3)));
  EXPECT_FALSE(HoldsToken("T\x7f"));
  EXPECT_TRUE(HoldsToken("T 1\x80"));  // percent-encoded on the way
}

// A cache file longer than any answer could make it holds no token, and
// the limit is exact.
TEST(CacheTest, FileSizeLimit) {
  char dir_template[] = "/tmp/tavrin-cache-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/token_1.tmp";
  static const struct {
    size_t size;
    bool used;
  } kCases[] = {{1, true}, {kMaxTokenBytes, true}, {kMaxTokenBytes + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(WriteAll(fd.get(), std::string(c.size, 'T')));
    }
    Reporter reporter;
    TokenCache cache(dir, path, reporter);
    std::optional<Secret> token = cache.Fresh();
    EXPECT_EQ(token.has_value(), c.used);
    if (token) {
      EXPECT_EQ(token->text().size(), c.size);
    }
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// While its own token request is in flight, a run takes a token that
// another run stored since its first look: only a fresh token of ours,
// never the one the service turned away, and each stored token once.
TEST(CacheTest, StoredSince) {
  char dir_template[] = "/tmp/tavrin-cache-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/token_1.tmp";
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const auto put = [&](const std::string& content, std::int64_t age) {
    const std::string temp = dir + "/new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd.get(), content));
    const struct timespec when = {std::time(nullptr) - age, 0};
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
  };
  static const struct {
    const char* label;
    const char* stored;  // by another run after the first look; null: none
    std::int64_t age;
    const char* taken;   // null: nothing
  } kCases[] = {
      {"nothing stored", nullptr, 0, nullptr},
      {"a fresh token", "T-NEW", 0, "T-NEW"},
      {"a stale one", "T-NEW", kTokenLifetimeSeconds + 60, nullptr},
      {"one dated ahead", "T-NEW", -3600, nullptr},
      {"the turned away one", "T-OLD", 0, nullptr},
      {"the failure marker", "error", 0, nullptr},
      {"nothing", "", 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    put("T-OLD", 100);
    Reporter reporter;
    TokenCache cache(dir, path, reporter);
    std::optional<Secret> first = cache.Fresh();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(cache.StoredSince(&*first).has_value());
    if (c.stored != nullptr) put(c.stored, c.age);
    std::optional<Secret> taken = cache.StoredSince(&*first);
    EXPECT_EQ(taken ? taken->text() : "(none)",
              c.taken != nullptr ? c.taken : "(none)");
    // Taken once: the file has not changed since.
    EXPECT_FALSE(cache.StoredSince(&*first).has_value());
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavrin
