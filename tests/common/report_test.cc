#include "common/report.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace tavrin {
namespace {

TEST(ReporterTest, MasksSecretsInCauseAndShowsControlBytes) {
  Reporter r;
  r.AddSecret("s3cret");
  r.AddSecret("s3cret-longer");  // masked whole, not as mask + "-longer"
  r.AddSecret("");               // ignored, or every gap would be masked
  EXPECT_EQ(r.Format("发送请求错误: x", "proxy s3cret-longer and s3cret"),
            "发送请求错误: x\n  cause: proxy ****** and ******\n");
  EXPECT_EQ(r.Format("a\x1b[31m\nb", ""), "a\\x1b[31m\\x0ab\n");
  EXPECT_EQ(r.Format("token获取错误", ""), "token获取错误\n");
}

// Nothing a peer sent can drive the terminal: every control character is
// shown in letters, the C1 ones (U+0080 to U+009F, and a byte 0x80 to 0x9F
// outside valid UTF-8, which an 8-bit terminal takes for one) included;
// all other text is left as it is, valid UTF-8 or not.
TEST(ReporterTest, ControlCharactersShownInLetters) {
  static const struct {
    std::string text, shown;
  } kCases[] = {
      {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"a\xc2\x9b" "31m b", "a\\u009b31m b"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"a\x9b" "31m", "a\\x9b31m"},
      {"中\x85文\xff\xe4\x9b", "中\\x85文\xff\xe4\\x9b"},
      {"\xe4\xb8 token获取错误 é", "\xe4\xb8 token获取错误 é"},
  };
  Reporter r;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.Format(c.text, c.text),
              c.shown + "\n  cause: " + c.shown + "\n");
  }
}

// A message may quote what a peer sent (a reason phrase that repeats the
// request): its secrets are masked as a cause's are.
TEST(ReporterTest, MasksSecretsInTheMessage) {
  Reporter r;
  r.AddSecret("s3cret");
  const Secret token = r.Adopt("TOKEN-one");
  EXPECT_EQ(r.Format("returned HTTP status 400 Bad Request (corpsecret=s3cret)",
                     ""),
            "returned HTTP status 400 Bad Request (corpsecret=******)\n");
  EXPECT_EQ(r.Format("returned HTTP status 403 Forbidden access_token=TOKEN-one",
                     ""),
            "returned HTTP status 403 Forbidden access_token=******\n");
}

// Reports held back go out when the hold ends, in order and masked as
// ever, or not at all once dropped; a hold inside another hands its
// reports on to the outer one.
TEST(ReporterTest, HeldReports) {
  Reporter r;
  r.AddSecret("s3cret");
  testing::internal::CaptureStderr();
  {
    HeldReports outer(r);
    r.Report("first s3cret");
    {
      HeldReports inner(r);
      r.Report("second");
    }
    {
      HeldReports dropped(r);
      r.Report("dropped");
      dropped.Drop();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
  }
  r.Report("after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "first ******\nsecond\nafter\n");
}

// The service's refusal of a token or a message, in one form.
TEST(ReporterTest, RefusalLine) {
  Reporter r;
  r.AddSecret("s3cret");
  EXPECT_EQ(RefusalLine("token", "40001", "invalid credential s3cret", r),
            "tavrin: token refused by the service: errcode 40001, invalid "
            "credential ******");
  EXPECT_EQ(RefusalLine("token", "-1", "", r),
            "tavrin: token refused by the service: errcode -1");
}

// A token can only exist as a Secret that a reporter made, and the
// reporter masks it from then on.
TEST(ReporterTest, AdoptedTokenIsMaskedFromTheStart) {
  static_assert(!std::is_constructible_v<Secret, std::string>);
  static_assert(!std::is_constructible_v<Secret, const char*>);
  Reporter r;
  const Secret first = r.Adopt("TOKEN-one");
  const Secret renewed = r.Adopt("TOKEN-two");
  EXPECT_EQ(renewed.text(), "TOKEN-two");
  EXPECT_EQ(r.Masked("invalid TOKEN-one, use TOKEN-two"),
            "invalid ******, use ******");
  EXPECT_EQ(r.Format("m", "at /send?access_token=TOKEN-two"),
            "m\n  cause: at /send?access_token=******\n");
  EXPECT_TRUE(r.Adopt("").empty());
  EXPECT_EQ(r.Masked("no gaps masked"), "no gaps masked");
}

// A note opens the cause line, or is the cause of a message without one,
// while it is set; the cause after it is masked as ever.
TEST(ReporterTest, CauseNote) {
  Reporter r;
  r.AddSecret("s3cret");
  r.SetCauseNote("the lock was not had");
  EXPECT_EQ(r.Format("m", "refused s3cret"),
            "m\n  cause: the lock was not had; then: refused ******\n");
  EXPECT_EQ(r.Format("m", ""), "m\n  cause: the lock was not had\n");
  r.SetCauseNote({});
  EXPECT_EQ(r.Format("m", ""), "m\n");
}

}  // namespace
}  // namespace tavrin
