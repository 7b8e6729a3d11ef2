#include "message/verdict.h"

#include <gtest/gtest.h>

#include <string>

#include "net/https_client.h"

namespace tavrin {
namespace {

TEST(VerdictTest, ReadsTheCodeAndTextOfTheTopLevelObject) {
  static const struct {
    std::string_view answer;
    std::string_view errcode;  // empty: no verdict
    const char* errmsg;        // nullptr: none
    bool refused;
  } kCases[] = {
      {R"({"errcode":0,"errmsg":"ok","msgid":"m1"})", "0", "ok", false},
      {R"({"errcode":81013,"errmsg":"user invalid","invaliduser":"x"})",
       "81013", "user invalid", true},
      {R"({"errcode":-1,"errmsg":"system busy"})", "-1", "system busy", true},
      {R"({"errcode":0,"invaliduser":"bob"})", "0", nullptr, false},
      {" \r\n{ \"errmsg\" : \"late\" , \"errcode\" : 45009 }\n", "45009",
       "late", true},
      {R"({"errcode":18446744073709551615})", "18446744073709551615", nullptr,
       true},
      // An integer of any length is a code, shown as written: beyond 64
      // bits both ways, and past what a double holds.
      {R"({"errcode":18446744073709551616})", "18446744073709551616", nullptr,
       true},
      {R"({"errcode":1234567890123456789012345678901234567890,"errmsg":"x"})",
       "1234567890123456789012345678901234567890", "x", true},
      {R"({"errcode":-9223372036854775809})", "-9223372036854775809", nullptr,
       true},
      {R"({"errcode":-18446744073709551616})", "-18446744073709551616",
       nullptr, true},
      {R"({"errcode":18446744073709551616.0})", "", nullptr, false},
      {R"({"errcode":18446744073709551616e0})", "", nullptr, false},
      {R"({"errcode":18446744073709551616)", "", nullptr, false},
      // Not an integer: no verdict.
      {R"({"errcode":"81013","errmsg":"as text"})", "", "as text", false},
      {R"({"errcode":81013.0})", "", nullptr, false},
      {R"({"errcode":8e4})", "", nullptr, false},
      {R"({"errcode":true})", "", nullptr, false},
      {R"({"errcode":[81013]})", "", nullptr, false},
      {R"({"errcode":null})", "", nullptr, false},
      {R"({"errmsg":42})", "", nullptr, false},
      // Only the top level counts, by the exact key.
      {R"({"data":{"errcode":81013},"list":[{"errcode":1}]})", "", nullptr,
       false},
      {R"({"ErrCode":81013,"errcode ":1})", "", nullptr, false},
      {R"({"errco\u0064e":60020})", "60020", nullptr, true},
      // Repeated: the later one counts; a null one changes nothing.
      {R"({"errcode":81013,"errcode":0})", "0", nullptr, false},
      {R"({"errcode":0,"errcode":81013})", "81013", nullptr, true},
      {R"({"errcode":81013,"errcode":null})", "81013", nullptr, true},
      {R"({"errcode":81013,"errcode":"x"})", "", nullptr, false},
      {R"({"errmsg":"a","errmsg":null,"errcode":1})", "1", "a", true},
      // Not an object.
      {R"([{"errcode":81013}])", "", nullptr, false},
      {R"("errcode")", "", nullptr, false},
      {"81013", "", nullptr, false},
      {"null", "", nullptr, false},
      {"", "", nullptr, false},
      {"<html>errcode 81013</html>", "", nullptr, false},
      // Cut short: a member counts once "," or "}" followed its value.
      {R"({"errcode":810)", "", nullptr, false},
      {R"({"errcode":81013)", "", nullptr, false},
      {R"({"errcode":81013 )", "", nullptr, false},
      {R"({"errcode":81013,)", "81013", nullptr, true},
      {R"({"errcode":81013,"errmsg":"us)", "81013", nullptr, true},
      {R"({"errcode":81013,"errmsg":"user invalid")", "81013", nullptr, true},
      {R"({"errcode":0,"errcode":810)", "0", nullptr, false},
      {R"({"errcode":81013,"errmsg":"x"})", "81013", "x", true},
      // Whatever follows the first fault is no part of it.
      {R"({"errcode":81013,"errmsg":"x"} trailing)", "81013", "x", true},
      {R"({"errcode":81013,,"errcode":0})", "81013", nullptr, true},
      {"{\"errcode\":81013,\"errmsg\":\"\xff\",\"errcode\":0}", "81013",
       nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.answer));
    const Verdict v = ReadVerdict(c.answer);
    EXPECT_EQ(v.errcode, c.errcode);
    if (c.errmsg == nullptr) {
      EXPECT_FALSE(v.errmsg.has_value()) << *v.errmsg;
    } else {
      EXPECT_EQ(v.errmsg.value_or("<none>"), c.errmsg);
    }
    EXPECT_EQ(v.Refused(), c.refused);
  }
}

// Longer than a double can hold, a code ends the parser's reading: it
// counts when it arrived whole; what came after it is lost.
TEST(VerdictTest, CodeTooLongForADouble) {
  const std::string code = "9" + std::string(400, '0');
  Verdict v = ReadVerdict(R"({"errmsg":"x","errcode":)" + code +
                          R"(,"errmsg":"y"})");
  EXPECT_EQ(v.errcode, code);
  EXPECT_EQ(v.errmsg.value_or("<none>"), "x");
  EXPECT_TRUE(v.Refused());
  EXPECT_EQ(ReadVerdict(R"({"errcode":)" + code).errcode, "");
  EXPECT_EQ(ReadVerdict(R"({"errcode":)" + code + ".5}").errcode, "");
}

TEST(VerdictTest, TokenTurnedAwayOnlyForTheTokenCodes) {
  for (const char* code : {"40001", "40014", "42001"}) {
    EXPECT_TRUE(ReadVerdict(std::string(R"({"errcode":)") + code + "}")
                    .TokenTurnedAway())
        << code;
  }
  for (const char* code : {"0", "81013", "40013", "-1", "400140"}) {
    EXPECT_FALSE(ReadVerdict(std::string(R"({"errcode":)") + code + "}")
                     .TokenTurnedAway())
        << code;
  }
}

// An answer as large as one is ever kept: read whole, the verdict at its
// end as much as at its start, and one cut at the limit inside a text.
TEST(VerdictTest, AnswerOfTheLargestKeptSize) {
  const std::string head = R"({"errcode":81013,"errmsg":")";
  std::string answer = head;
  answer.append(kMaxBodyBytes - head.size(), 'x');
  ASSERT_EQ(answer.size(), kMaxBodyBytes);
  Verdict cut = ReadVerdict(answer);
  EXPECT_EQ(cut.errcode, "81013");
  EXPECT_FALSE(cut.errmsg.has_value());

  const std::string tail = R"(","errcode":0})";
  answer.resize(kMaxBodyBytes - tail.size());
  answer += tail;
  ASSERT_EQ(answer.size(), kMaxBodyBytes);
  Verdict whole = ReadVerdict(answer);
  EXPECT_EQ(whole.errcode, "0");
  ASSERT_TRUE(whole.errmsg.has_value());
  EXPECT_EQ(whole.errmsg->size(), kMaxBodyBytes - head.size() - tail.size());
}

TEST(VerdictTest, RefusalMessage) {
  Reporter r;
  const Secret token = r.Adopt("TOKEN-x");
  const std::string prefix = "tavrin: message refused by the service: ";
  static const struct {
    std::string_view answer, message;
  } kCases[] = {
      {R"({"errcode":81013,"errmsg":"user & party & tag all invalid"})",
       "errcode 81013, user & party & tag all invalid"},
      {R"({"errcode":-1})", "errcode -1"},
      {R"({"errcode":45009,"errmsg":""})", "errcode 45009"},
      // Control characters stay for the reporter to show.
      {R"({"errcode":1,"errmsg":"a\u001b[31m\nb"})",
       "errcode 1, a\x1b[31m\nb"},
      // Secrets are masked before the text is cut.
      {R"({"errcode":40014,"errmsg":"invalid access_token TOKEN-x"})",
       "errcode 40014, invalid access_token ******"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.answer));
    EXPECT_EQ(RefusalMessage(ReadVerdict(c.answer), r),
              prefix + std::string(c.message));
  }

  // At most 200 bytes of the text, never half a character: "é" is two
  // bytes, and the 200th byte would split one.
  const std::string head = "x" + std::string(150, 'a');
  std::string escaped = head;
  for (int i = 0; i < 40; ++i) escaped += "\\u00e9";
  const std::string message = RefusalMessage(
      ReadVerdict(R"({"errcode":2,"errmsg":")" + escaped + R"("})"), r);
  const std::string shown = message.substr(prefix.size() + 11);
  EXPECT_EQ(message.substr(prefix.size(), 11), "errcode 2, ");
  EXPECT_EQ(shown.size(), 199u);
  EXPECT_EQ(shown.substr(0, head.size()), head);
  EXPECT_EQ(shown.substr(197), "\xc3\xa9");
}

}  // namespace
}  // namespace tavrin
