#include "queue/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrin {
namespace {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-store-queue-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    path_ = base_ + "/state/tavrin/queue";
    std::string why;
    queue_ = Queue::Open(path_, true, true, &why);
    ASSERT_TRUE(queue_) << why;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string Keep(const std::string& text) {
    std::string why;
    const std::optional<std::string> id =
        queue_->Keep({.first_tried = 1, .dir = "/d", .text = text}, &why);
    EXPECT_TRUE(id) << why;
    return id.value_or("");
  }
  void Plant(const std::string& rel, const std::string& content = "x") {
    const std::string path = path_ + "/" + rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  std::string base_, path_;
  std::optional<Queue> queue_;
};

// The queue and its states are made private; a kept message is a private
// file in new/ that reads back as it was kept.
TEST_F(StoreTest, KeepsPrivately) {
  const std::string id = Keep("hello");
  struct stat st;
  for (const char* rel : {"", "/new", "/tmp", "/sending", "/held", "/failed"}) {
    ASSERT_EQ(::stat((path_ + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
  }
  ASSERT_EQ(::stat((path_ + "/new/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string bytes, why;
  ASSERT_TRUE(queue_->Read(State::kNew, id, &bytes, &why)) << why;
  EXPECT_EQ(DecodeMessageFile(bytes, &why)->text, "hello");
  EXPECT_EQ(queue_->Names(State::kTmp), std::vector<std::string>{});
}

// IDs follow one another and every ID in the queue, whatever the sequence
// file says after a loss, so they sort in the order kept.
TEST_F(StoreTest, IdsOnlyGrow) {
  const std::string first = Keep("1");
  const std::string second = Keep("2");
  EXPECT_LT(first, second);
  Plant("held/0000000041");
  Plant("sequence", "garbage");
  EXPECT_EQ(Keep("3"), "0000000042");
  Plant("sequence", "");
  EXPECT_EQ(Keep("4"), "0000000043");
  std::string why;
  EXPECT_EQ(queue_->NewId(&why), "0000000044");
}

// Names: IDs by number, then anything else; reason files and hidden
// temporary files are not entries.
TEST_F(StoreTest, NamesInOrder) {
  for (const char* name :
       {"0000000010", "9", "zz", "0000000002", "0000000002.why", ".why.1.2"}) {
    Plant(std::string("failed/") + name);
  }
  EXPECT_EQ(queue_->Names(State::kFailed),
            (std::vector<std::string>{"0000000002", "9", "0000000010", "zz"}));
}

// A move writes the reason beside first, and never replaces a message
// already at the name.
TEST_F(StoreTest, Moves) {
  const std::string id = Keep("m");
  std::string why;
  ASSERT_TRUE(queue_->Move(State::kNew, id, State::kHeld, id, "held: why\n",
                           &why))
      << why;
  EXPECT_EQ(queue_->Reason(State::kHeld, id), "held: why\n");
  Plant("failed/" + id, "other");
  EXPECT_FALSE(queue_->Move(State::kHeld, id, State::kFailed, id, "", &why));
  EXPECT_EQ(queue_->Names(State::kHeld), std::vector<std::string>{id});
  ASSERT_TRUE(queue_->Remove(State::kHeld, id, &why)) << why;
  EXPECT_EQ(queue_->Reason(State::kHeld, id), "");
  EXPECT_TRUE(queue_->Names(State::kHeld).empty());
}

// What is not the user's own regular file is never read as a message.
TEST_F(StoreTest, ReadRefusesOtherFiles) {
  ASSERT_EQ(::symlink("/etc/passwd", (path_ + "/new/0000000001").c_str()), 0);
  ASSERT_EQ(::mkfifo((path_ + "/new/0000000002").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((path_ + "/new/0000000003").c_str(), 0700), 0);
  for (const char* name : {"0000000001", "0000000002", "0000000003"}) {
    std::string bytes, why;
    EXPECT_FALSE(queue_->Read(State::kNew, name, &bytes, &why)) << name;
    EXPECT_EQ(bytes, "");
  }
}

// A queue directory that others may write, or that is a link, is refused.
TEST_F(StoreTest, RefusesUnsafeDirectory) {
  std::string why;
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  EXPECT_FALSE(Queue::Open(path_, true, false, &why));
  EXPECT_EQ(why, path_ + " is writable by group or others");
  ASSERT_EQ(::chmod(path_.c_str(), 0700), 0);
  const std::string link = base_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(Queue::Open(link, true, false, &why));
  EXPECT_EQ(why, link + " is a symbolic link");
}

}  // namespace
}  // namespace tavrin
