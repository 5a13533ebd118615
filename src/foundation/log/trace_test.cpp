#include "foundation/log/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "foundation/log/test_util.h"

namespace oru::foundation::log {
namespace {

using Json = nlohmann::ordered_json;
using namespace standard;

TEST(TraceHandlerTest, AddsTheContextIdentifiersInOrder) {
  struct Case {
    TraceInfo info;
    std::string want;  // the attributes after "msg"
  };
  const Case cases[] = {
      {TraceInfo{}, R"({"k":1})"},
      {TraceInfo{.SessionID = SessionID("ses_1"),
                 .TurnID = TurnID("turn-2"),
                 .CycleID = CycleID("c3"),
                 .RequestID = RequestID("r4"),
                 .ToolExecutionID = ToolExecutionID("t5"),
                 .CommandID = CommandID("cmd-6"),
                 .ProviderID = ProviderID("openai"),
                 .ProtocolID = ProtocolID("responses"),
                 .Model = ModelRef{ProviderID("openai"), ModelID("gpt-x")}},
       R"({"k":1,"session_id":"ses_1","turn_id":"turn-2","cycle_id":"c3","request_id":"r4",)"
       R"("tool_call_id":"t5","command_id":"cmd-6","provider":"openai",)"
       R"("protocol_id":"responses","model":"openai/gpt-x"})"},
      {TraceInfo{.TurnID = TurnID("turn-1"), .Model = ModelRef{ProviderID(), ModelID("m")}},
       R"({"k":1,"turn_id":"turn-1","model":"m"})"},
      {TraceInfo{.Model = ModelRef{ProviderID("p"), ModelID()}}, R"({"k":1})"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<testing::BufferWriter>();
    auto logger = NewLogger(Level::kInfo, "json", out, nullptr, nullptr);
    ASSERT_TRUE(logger.has_value());
    auto ctx = ContextWithTrace(base::Context::Background(), c.info);
    (*logger)->InfoContext(ctx, "m", Int("k", 1));
    Json j = Json::parse(out->Lines().at(0));
    j.erase("time");
    j.erase("level");
    j.erase("msg");
    EXPECT_EQ(j.dump(), Json::parse(c.want).dump());
  }
  EXPECT_TRUE(TraceFromContext(base::Context::Background()).SessionID.Empty());
}

}  // namespace
}  // namespace oru::foundation::log
