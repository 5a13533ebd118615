#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;

class FakeMemory : public MemorySummarySource, public MemoryRecallSource {
 public:
  std::pair<std::string, bool> MemorySummary(const base::Context&, const st::SessionID&,
                                             std::string_view query) override {
    std::lock_guard lk(mu);
    queries.emplace_back(query);
    return {"digest", true};
  }
  base::Result<std::vector<MemoryRecall>> RankedRecall(const base::Context&, const st::SessionID&,
                                                       std::string_view query, int limit) override {
    std::lock_guard lk(mu);
    recalls.emplace_back(query);
    limits.push_back(limit);
    return std::vector<MemoryRecall>{};
  }
  std::mutex mu;
  std::vector<std::string> queries, recalls;
  std::vector<int> limits;
};

class FakeProcesses : public ProcessReconciler, public TurnStopper {
 public:
  std::vector<st::ProcessState> Reconcile(const base::Context&,
                                          const std::vector<st::ProcessState>& live) override {
    reconciled = live.size();
    return live;
  }
  std::vector<st::ProcessState> StopTurn(const base::Context&, const st::SessionID&,
                                         const st::TurnID& turn) override {
    stopped_turn = turn;
    return {st::ProcessState{}, st::ProcessState{}};
  }
  size_t reconciled = 0;
  st::TurnID stopped_turn;
};

class LoopTest : public RuntimeTest {
 protected:
  void extra(RuntimeDependencies& d) override {
    d.memory = memory_;
    d.processes = processes_;
  }
  std::shared_ptr<FakeMemory> memory_ = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
};

TEST_F(LoopTest, MemoryIsFetchedOncePerTurnAndTheDigestLatches) {
  RuntimeConfig cfg;
  cfg.memory_recall_limit = 0;
  Make(cfg);
  script_->Set({Step{.decision = task::DecisionContinue}, Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input(" first "))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  sessions_->WaitUnlocked();
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c2", st::kCommandSubmitTurn, Input("second"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed", 2));
  rt_->Close().value();
  EXPECT_THAT(memory_->queries, ElementsAre("first", ""));
  EXPECT_THAT(memory_->recalls, ElementsAre("first", "second"));
  EXPECT_THAT(memory_->limits, ElementsAre(5, 5));
}

class CountingObserver : public MemoryTurnObserver {
 public:
  void OnTurnCompleted(const st::SessionID& session) override {
    std::lock_guard lk(mu);
    sessions.push_back(session.String());
  }
  std::mutex mu;
  std::vector<std::string> sessions;
};

TEST_F(LoopTest, MemoryHearsOfCompletedTurnsOnly) {
  auto observer = std::make_shared<CountingObserver>();
  rt_->SetTurnObserver(observer);
  script_->Set({Step{.fail = "boom"}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_failed"));
  sessions_->WaitUnlocked();
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c2", st::kCommandSubmitTurn, Input("y"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  rt_->Close().value();
  EXPECT_THAT(observer->sessions, ElementsAre("s1"));
}

TEST_F(LoopTest, ProcessesAreReconciledAtStartAndStoppedOnAbort) {
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.processes["a"].status = st::ProcessStatus("running");
    p.processes["b"].status = st::ProcessStatus("exited");
  });
  script_->Set({Step{.halt = "stop"}});
  auto ack = Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x")));
  ASSERT_TRUE(sessions_->WaitFor("turn_aborted"));
  rt_->Close().value();
  EXPECT_EQ(processes_->reconciled, 1u);
  EXPECT_EQ(processes_->stopped_turn, ack.turn_id);
}

TEST(ToolOrderTest, RankedAgainOnlyWhenTheToolSetChanges) {
  int ranked = 0;
  RuntimeDependencies d;
  d.sessions = std::make_shared<FakeSessions>();
  d.loop.rankTools = [&](const base::Context&, st::ToolRanker*, const std::string&,
                         const std::vector<st::ToolDefinition>& tools) {
    ++ranked;
    return std::vector<st::ToolDefinition>(tools.rbegin(), tools.rend());
  };
  Runtime rt(std::move(d));
  loopServices& svc = rt.AgentFor(st::SessionID("s1")).value()->Loop().Services();
  auto tool = [](std::string name, std::string desc) {
    st::ToolDefinition t;
    t.name = std::move(name);
    t.description = std::move(desc);
    return t;
  };
  std::vector<st::ToolDefinition> tools = {tool("a", "x"), tool("b", "y")};
  auto bg = base::Context::Background();
  EXPECT_EQ(svc.orderToolsForSession(bg, nullptr, "one", tools)[0].name, "b");
  svc.orderToolsForSession(bg, nullptr, "another request", tools);
  EXPECT_EQ(ranked, 1);
  std::vector<st::ToolDefinition> reordered = {tools[1], tools[0]};
  svc.orderToolsForSession(bg, nullptr, "one", reordered);
  EXPECT_EQ(ranked, 2);
  tools[0].description = "changed";
  svc.orderToolsForSession(bg, nullptr, "one", tools);
  EXPECT_EQ(ranked, 3);
}

TEST_F(LoopTest, CommandText) {
  auto cmd = [](std::string payload) {
    st::CommandEnvelope c;
    if (!payload.empty()) c.payload = base::RawJson::Unchecked(payload);
    return c;
  };
  EXPECT_EQ(extractCommandInput(cmd("")), "");
  EXPECT_EQ(extractCommandInput(cmd(R"({"input":""})")), R"({"input":""})");
  EXPECT_EQ(extractCommandInput(cmd(R"("plain")")), R"("plain")");
  EXPECT_EQ(extractCommandInput(cmd(R"({"input":"hi"})")), "hi");
  auto contents = userMessageContents(cmd(""));
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].text->text, "");
  auto with_image = userMessageContents(
      cmd(R"({"input":"see","images":[{"media_type":"image/png","url":"https://x/a.png"}]})"));
  ASSERT_EQ(with_image.size(), 2u);
  EXPECT_EQ(with_image[1].type, st::kContentImage);
  EXPECT_FALSE(commandOrigin(cmd(R"({"input":"x"})")).has_value());
  EXPECT_EQ(commandOrigin(cmd(R"({"input":"x","origin":{"kind":"schedule"}})"))->kind, "schedule");
}

}  // namespace
}  // namespace oru::agent::runtime::testing
