#include "token/cache_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "token/cache.h"

namespace tavrin {
namespace {

TEST(CacheDirTest, FilePath) {
  EXPECT_EQ(getCachePath("/opt/x"), "/tmp/");
  EXPECT_EQ(CacheDir("."), "/tmp//.tavrin");
}

// A cache directory that others could change gives way to the user's own
// beside it, NAME-UID, made 0700 and held to the same rules; when that
// cannot be used either, there is no cache, and one line names both.
TEST(CacheDirTest, OwnDirectoryBesideASharedOne) {
  char base_template[] = "/tmp/tavrin-cache-test-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string shared = base + "/.tavrin";
  const std::string own = shared + "-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string path = shared + "/token_1.tmp";
  Reporter reporter;
  const Secret token = reporter.Adopt("TOKEN-1");

  testing::internal::CaptureStderr();
  {
    TokenCache cache(shared, path, reporter);
    cache.PrepareRefresh();
    cache.Store(token);
  }
  std::optional<Secret> stored = TokenCache(shared, path, reporter).Fresh();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->text(), "TOKEN-1");
  struct stat st;
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(::access((shared + "/token_1.tmp").c_str(), F_OK), -1);

  ::unlink((own + "/token_1.tmp").c_str());
  ::unlink((own + "/token_1.lock").c_str());
  ASSERT_EQ(::rmdir(own.c_str()), 0);
  ASSERT_EQ(::symlink(base.c_str(), own.c_str()), 0);
  testing::internal::CaptureStderr();
  {
    TokenCache cache(shared, path, reporter);
    EXPECT_FALSE(cache.Fresh().has_value());
    cache.PrepareRefresh();
    cache.Store(token);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tavrin: token cache not used: " + shared +
                " is writable by group or others, and " + own +
                " is a symbolic link\n");
  EXPECT_EQ(::access((base + "/token_1.tmp").c_str(), F_OK), -1);
  ::unlink(own.c_str());
  ::rmdir(shared.c_str());
  ::rmdir(base.c_str());
}

// The first run makes the cache directory, and only it: without its
// parent (a root without /tmp) there is no cache, and one line says so.
TEST(CacheDirTest, MakesTheDirectoryNeverItsParent) {
  char base_template[] = "/tmp/tavrin-cache-test-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  static const struct {
    const char* parent;  // under the base
    bool made;
  } kCases[] = {{"", true}, {"/gone", false}, {"/gone/deeper", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parent);
    const std::string parent = base + c.parent;
    const std::string dir = parent + "/.tavrin";
    Reporter reporter;
    testing::internal::CaptureStderr();
    {
      TokenCache cache(dir, dir + "/token_1.tmp", reporter);
      cache.PrepareRefresh();
      cache.Store(reporter.Adopt("TOKEN-1"));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    struct stat st;
    if (c.made) {
      EXPECT_EQ(said, "");
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(::access((dir + "/token_1.tmp").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(said, "tavrin: token cache not used: " + parent +
                          " does not exist\n");
      EXPECT_NE(::lstat(parent.c_str(), &st), 0);
    }
  }
  ::unlink((base + "/.tavrin/token_1.tmp").c_str());
  ::unlink((base + "/.tavrin/token_1.lock").c_str());
  ::rmdir((base + "/.tavrin").c_str());
  ::rmdir(base.c_str());
}

}  // namespace
}  // namespace tavrin
