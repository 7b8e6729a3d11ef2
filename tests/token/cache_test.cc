#include "token/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace tavrin
