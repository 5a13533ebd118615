#include "foundation/standard/receipts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace oru::foundation::standard {
namespace {

TEST(ReportToolOutputTest, DeliversValidUtf8ToTheReporter) {
  std::vector<std::string> got;
  auto ctx = WithToolOutputReporter(base::Context::Background(),
                                    [&](std::string_view text) { got.emplace_back(text); });
  ReportToolOutput(ctx, "");
  EXPECT_TRUE(got.empty());

  ReportToolOutput(ctx, "plain \xC3\xA9");
  // A multi-byte sequence cut at the end of the chunk becomes U+FFFD.
  ReportToolOutput(ctx, "cut \xE2\x82");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "plain \xC3\xA9");
  EXPECT_EQ(got[1], "cut \xEF\xBF\xBD");
}

TEST(ReportToolOutputTest, WithoutReporterDoesNothing) {
  ReportToolOutput(base::Context::Background(), "ignored");
  auto ctx = WithToolOutputReporter(base::Context::Background(), nullptr);
  ReportToolOutput(ctx, "ignored");
}

TEST(ToolExecutionProjectionTest, JsonKeysByExecutionId) {
  ToolExecutionProjection p;
  EXPECT_EQ(nlohmann::json(p), nlohmann::json::object());
  ToolExecutionReceipt r{.execution_id = ToolExecutionID("exec-1"),
                         .tool_name = "bash",
                         .status = kToolExecutionUncertain};
  p.uncertain[r.execution_id] = r;
  nlohmann::json j = p;
  EXPECT_FALSE(j.contains("pending"));
  EXPECT_EQ(j["uncertain"]["exec-1"]["status"], "uncertain");
  EXPECT_FALSE(j["uncertain"]["exec-1"].contains("completed_at"));
  EXPECT_EQ(j.get<ToolExecutionProjection>(), p);
}

}  // namespace
}  // namespace oru::foundation::standard
