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

// Read straight from the text, a receipt is what from_json makes of it; what only from_json can
// decide is left to it.
TEST(ToolExecutionReceiptTest, FromStrictObjectAgreesWithFromJson) {
  const char* plain[] = {
      R"({"args":"{\"path\":\"a.cpp\",\"limit\":400}","call_id":"toolu_1","call_index":2,)"
      R"("cycle_id":"c1","effect":"read","execution_id":"exec_1","started_at":)"
      R"("2024-05-01T12:00:00.123456789Z","status":"started","tool_name":"read","turn_id":"t1"})",
      R"({"execution_id":"e","completed_at":"2024-05-01T12:00:01+02:00","nested_of":null,)"
      R"("refusal":"","reconcile_ref":"r","extra":{"x":[1]},"call_index":-2147483648})",
      R"({"completed_at":null,"started_at":null})",
      "{}",
  };
  for (const char* text : plain) {
    auto got = ReceiptFromStrictObject(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, nlohmann::json::parse(text).get<ToolExecutionReceipt>()) << text;
  }
  const char* parser_only[] = {
      R"({"call_index":2147483648})", R"({"call_index":1.0})", R"({"started_at":"yesterday"})",
      R"({"execution_id":7})",        R"({"status":["x"]})",   "[]",
  };
  for (const char* text : parser_only) EXPECT_FALSE(ReceiptFromStrictObject(text)) << text;
}

}  // namespace
}  // namespace oru::foundation::standard
