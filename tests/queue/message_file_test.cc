#include "queue/message_file.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

QueuedMessage Sample() {
  return {.first_tried = 1797585123,
          .dir = "/etc/tavrin/alice",
          .corpid = "",
          .user = "alice|bob",
          .toparty = "2",
          .totag = "",
          .agentid = "1000002",
          .author = "ops",
          .text = std::string("line 1\nline 2\0\xff\n", 16)};
}

// Every byte of every value comes back as it went in, line feeds, NUL and
// invalid UTF-8 included, and an empty value stays empty.
TEST(QueueFileTest, RoundTrip) {
  const QueuedMessage m = Sample();
  std::string why;
  const std::optional<QueuedMessage> back =
      DecodeMessageFile(EncodeMessageFile(m), &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->first_tried, m.first_tried);
  EXPECT_EQ(back->dir, m.dir);
  EXPECT_EQ(back->corpid, "");
  EXPECT_EQ(back->user, m.user);
  EXPECT_EQ(back->toparty, m.toparty);
  EXPECT_EQ(back->agentid, m.agentid);
  EXPECT_EQ(back->author, m.author);
  EXPECT_EQ(back->text, m.text);
}

// Anything but the exact bytes of the format is no message: a file cut
// short or grown, a length that does not match, a field out of its place,
// a time that is not one, another version.
TEST(QueueFileTest, RefusesDamage) {
  const std::string good = EncodeMessageFile(Sample());
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string bad = good;
    bad.replace(bad.find(from), from.size(), to);
    return bad;
  };
  const struct {
    const char* label;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"other version", replaced("message 1\n", "message 2\n")},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut inside the text", good.substr(0, good.size() - 5)},
      {"bytes after the end", good + "x"},
      {"length too short", replaced("text 16\n", "text 15\n")},
      {"length too long", replaced("text 16\n", "text 17\n")},
      {"length with a sign", replaced("text 16\n", "text +16\n")},
      {"length with a leading zero", replaced("text 16\n", "text 016\n")},
      {"fields swapped", replaced("user 9\nalice|bob\ntoparty 1\n2\n",
                                  "toparty 1\n2\nuser 9\nalice|bob\n")},
      {"time not a number", replaced("1797585123", "17975851x3")},
      {"relative directory", replaced("/etc/tavrin/alice", "etc/tavrin/alice")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string why;
    EXPECT_FALSE(DecodeMessageFile(c.bytes, &why));
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace tavrin
