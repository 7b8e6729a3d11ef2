#include "token/cache.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(CacheTest, AgeRule) {
  constexpr std::int64_t kNow = 1'800'000'000;
  EXPECT_TRUE(IsFresh(kNow, kNow));
  EXPECT_TRUE(IsFresh(kNow, kNow - 100));
  EXPECT_TRUE(IsFresh(kNow, kNow - 7128));
  EXPECT_FALSE(IsFresh(kNow, kNow - 7129));
  EXPECT_FALSE(IsFresh(kNow, kNow - 7130));
  EXPECT_TRUE(IsFresh(kNow, kNow + 3600));  // clock set back: still fresh
}

TEST(CacheTest, OnlyTokensAreKept) {
  EXPECT_TRUE(HoldsToken("T1"));
  EXPECT_TRUE(HoldsToken("error "));
  EXPECT_TRUE(HoldsToken("Error"));
  EXPECT_FALSE(HoldsToken("error"));
  EXPECT_FALSE(HoldsToken(""));
}

TEST(CacheTest, FilePath) {
  EXPECT_EQ(getCachePath("/opt/x"), "/tmp/");
  EXPECT_EQ(CacheDir("."), "/tmp//.tavrin");
}

}  // namespace
}  // namespace tavrin
