#include "message/message.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(MessageTest, EncodesEveryMemberInOrder) {
  Settings s;
  s.user = "u1";
  s.agentid = "5";
  s.msg = "hi";
  s.corpsecret = "not in the body";
  EXPECT_EQ(EncodeSendMessage(MessageFrom(s)),
            R"({"touser":"u1","toparty":"","totag":"","msgtype":"text",)"
            R"("agentid":"5","text":{"content":"hi"}})");
}

TEST(MessageTest, EscapesEveryTextMember) {
  Settings s;
  s.user = "a|b";
  s.toparty = "\"p\"";
  s.totag = "<t>";
  s.agentid = "007";
  s.msg = "x\n<y>&\xff";
  EXPECT_EQ(EncodeSendMessage(MessageFrom(s)),
            R"({"touser":"a|b","toparty":"\"p\"","totag":"\u003ct\u003e",)"
            R"("msgtype":"text","agentid":"007",)"
            R"("text":{"content":"x\n\u003cy\u003e\u0026\ufffd"}})");
}

}  // namespace
}  // namespace tavrin
