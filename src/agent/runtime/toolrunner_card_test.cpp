#include <gtest/gtest.h>

#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/test_util.h"
#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {
namespace {

using namespace testing;  // NOLINT

// The card a result is committed with is the one the model's answer carries too.
TEST(ToolRunnerCardTest, CommittedResultsCarryTheirCard) {
  MapResolver tools;
  tools.Add(
      std::make_shared<FuncTool>(ToolDef("bash"), [](const base::Context&, const st::ToolRequest&) {
        st::ToolResult r = TextResult("file.txt");
        r.metadata["exit_code"] = "0";
        r.metadata["next_tool"] = "read_file";
        return base::Result<st::ToolResult>(r);
      }));
  FakeSessions sessions;
  st::TurnSnapshot turn;
  turn.session_id = st::SessionID("s1");
  turn.turn_id = st::TurnID("t1");
  st::CycleSnapshot cycle;
  cycle.cycle_id = st::CycleID("cyc-1");
  cycle.tools = {ToolDef("bash")};
  cycle.execution_policy.approval_policy = st::kApprovalPolicyNever;
  auto runner = std::make_shared<ToolRunnerImpl>(&tools, &sessions, std::chrono::seconds(60),
                                                 ToolRunnerOptions{});
  auto out = runner->ExecuteBatch(
      base::Context::Background(), st::RequestID("req"),
      {{"c1", "bash", base::RawJson::Unchecked(R"({"command":"ls"})"), 0}}, turn, cycle);
  ASSERT_TRUE(out.has_value());
  const auto& card = out->results.at(0).presentation;
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "$ ls");
  EXPECT_EQ(card->kind, st::kPresentationKindExecute);
  EXPECT_EQ(card->footer, std::vector<std::string>{"exit code 0"});
  EXPECT_TRUE(card->NextIncludes("read_file"));
  for (const auto& e : sessions.Events())
    if (e.type.String() == "tool_result_committed") {
      auto committed = nlohmann::json::parse(e.payload.Bytes()).get<st::ToolResult>();
      EXPECT_EQ(committed.presentation, card);
    }
}

}  // namespace
}  // namespace oru::agent::runtime
