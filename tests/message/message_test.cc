#include "message/message.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(MessageTest, EncodesEveryMemberInOrder) {
  const Settings s{.corpsecret = "not in the body",
                   .msg = "hi",
                   .user = "u1",
                   .agentid = "5"};
  EXPECT_EQ(EncodeSendMessage(MessageFrom(s)),
            R"({"touser":"u1","toparty":"","totag":"","msgtype":"text",)"
            R"("agentid":"5","text":{"content":"hi"}})");
}

TEST(MessageTest, EscapesEveryTextMember) {
  const Settings s{.msg = "x\n<y>&\xff",
                   .user = "a|b",
                   .toparty = "\"p\"",
                   .totag = "<t>",
                   .agentid = "007"};
  EXPECT_EQ(EncodeSendMessage(MessageFrom(s)),
            R"({"touser":"a|b","toparty":"\"p\"","totag":"\u003ct\u003e",)"
            R"("msgtype":"text","agentid":"007",)"
            R"("text":{"content":"x\n\u003cy\u003e\u0026\ufffd"}})");
}

}  // namespace
}  // namespace tavrin
