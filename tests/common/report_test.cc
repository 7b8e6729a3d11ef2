#include "common/report.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin
