/*
 * Feeds DecodeResponsetoken literal bodies and checks what comes back: the filled fields for a
 * body it accepts, or no value and a message in the error string for one it refuses. The tests
 * share no state. The later ones cover error codes too large for 64 bits and what an error message
 * may show of the body.
 */
#include "token/decode.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(DecodeTest, FillsFields) {
  // Keys match whatever their case, and a key inside a nested value does not count. Of two values
  // for one field the later wins, so a then b gives b, but null changes nothing, so a then null
  // keeps a. A field that is not given stays 0 or empty, which is also the result for a body of
  // just null.
  static const struct {
    std::string_view body;
    std::int64_t errcode;
    std::string_view errmsg, token;
    std::int64_t expires;
  } kCases[] = {
      {R"({"errcode":0,"errmsg":"ok","access_token":"T1","expires_in":7200})",
       0, "ok", "T1", 7200},
      {R"({"errcode":40013,"errmsg":"invalid corpid"})", 40013,
       "invalid corpid", "", 0},
      {R"({"ACCESS_TOKEN":"T2"})", 0, "", "T2", 0},
      {"{\"acce\xc5\xbf\xc5\xbf_to\xe2\x84\xaa" "en\":\"T3\"}", 0, "", "T3",
       0},                                        // U+017F and U+212A fold
      {R"({"acce\u017f\u017f_token":"T4"})", 0, "", "T4", 0},
      {R"({"Access_token":"a","access_token":"b"})", 0, "", "b", 0},
      {R"({"access_token":"a","access_token":null})", 0, "", "a", 0},
      {R"({"access_token":null,"errcode":null})", 0, "", "", 0},
      {"null", 0, "", "", 0},
      {" \t\r\n{}\r\n ", 0, "", "", 0},
      {R"({"other":[1,{"errcode":"x"}],"access_token":"T"})", 0, "", "T", 0},
      {R"({"access_token ":"x","accesstoken":"y","access_toke":"z"})", 0, "",
       "", 0},
      {R"({"errcode":-9223372036854775808,"expires_in":9223372036854775807})",
       INT64_MIN, "", "", INT64_MAX},
      {"{\"errmsg\":\"bad \xff byte\"}", 0, "bad \xef\xbf\xbd byte", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.body));
    std::string error;
    std::optional<Responsetoken> r = DecodeResponsetoken(c.body, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->Errcode, c.errcode);
    EXPECT_EQ(r->Errmsg, c.errmsg);
    EXPECT_EQ(r->Access_token, c.token);
    EXPECT_EQ(r->Expires_in, c.expires);
  }
}

TEST(DecodeTest, Refuses) {
  // One bad value refuses the whole body, even when a usable token came before it, as with T1
  // followed by an errcode of -99999999999999999999. Number fields take only plain integers: 1.0
  // and 1e2 are refused although their values are whole.
  static const std::string_view kBodies[] = {
      "",
      "   ",
      R"({"access_token":"T1")",               // cut off
      R"({"access_token":"T1"} x)",            // junk after the value
      R"({"access_token":"T1"}{})",
      "{\"access_token\":\"T1\"}\f",           // form feed is not JSON space
      R"([{"access_token":"T1"}])",
      R"("T1")",
      "42",
      "true",
      R"({"errcode":"0"})",
      R"({"errcode":1.0})",
      R"({"errcode":1e2})",
      R"({"errcode":9223372036854775808,"access_token":"T1"})",
      R"({"access_token":"T1","errcode":-99999999999999999999})",
      R"({"errcode":1e30})",
      R"({"expires_in":-9223372036854775809})",
      R"({"errcode":true})",
      R"({"errmsg":5})",
      R"({"access_token":123})",
      R"({"access_token":{"v":"T"}})",
      R"({"access_token":["T"]})",
      R"({'access_token':'T'})",
      R"({"access_token":"T",})",
      "\xef\xbb\xbf{}",  // a byte-order mark is not JSON
  };
  for (std::string_view body : kBodies) {
    SCOPED_TRACE(std::string(body));
    std::string error;
    EXPECT_FALSE(DecodeResponsetoken(body, &error));
    EXPECT_FALSE(error.empty());
  }
}

// An integer error code beyond 64 bits is kept as written where no token
// came with it (the service refusing); the later of two codes wins.
TEST(DecodeTest, ErrcodeBeyond64Bits) {
  static const struct {
    std::string_view body;
    // The code's digits as written, sign included, or empty when the last code fits.
    // 9223372036854775808 is one more than INT64_MAX, so it lands here and errcode reads 0, even
    // after an earlier 40001.
    std::string_view beyond;
    std::int64_t errcode;
  } kCases[] = {
      {R"({"errcode":9223372036854775808})", "9223372036854775808", 0},
      {R"({"errcode":18446744073709551616,"errmsg":"x"})",
       "18446744073709551616", 0},
      {R"({"errcode":-9223372036854775809,"access_token":""})",
       "-9223372036854775809", 0},
      {R"({"ERRCODE":123456789012345678901234567890,"access_token":null})",
       "123456789012345678901234567890", 0},
      {R"({"errcode":9223372036854775808,"errcode":40001})", "", 40001},
      {R"({"errcode":40001,"errcode":9223372036854775808})",
       "9223372036854775808", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.body));
    std::string error;
    std::optional<Responsetoken> r = DecodeResponsetoken(c.body, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->Errcode_beyond, c.beyond);
    EXPECT_EQ(r->Errcode, c.errcode);
  }
  // Anywhere else it is a number of the wrong type, as before.
  std::string error;
  EXPECT_FALSE(DecodeResponsetoken(R"({"expires_in":9223372036854775808})",
                                   &error));
  // The token itself has the wrong type here, and the errcode nested in x does not change that.
  EXPECT_FALSE(DecodeResponsetoken(R"({"x":{"errcode":1},"access_token":1})",
                                   &error));
}

TEST(DecodeTest, SyntaxErrorWinsAndShowsNoBodyText) {
  std::string error;
  // The wrong type of errcode comes first, but the string after it is never closed, and that
  // syntax error is the one to report.
  EXPECT_FALSE(DecodeResponsetoken(R"({"errcode":"x","access_token":"SECRET)",
                                   &error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  // Text in the body that looks like the end of the parser's message.
  EXPECT_FALSE(DecodeResponsetoken(R"({"a":"tok-qq'; expected tok-qq')",
                                   &error));
  // Cutting the parser's message at the first quote followed by "; expected" would leave the
  // second tok-qq in it.
  EXPECT_EQ(error.find("tok-qq"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrin
