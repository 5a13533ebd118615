#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/compaction_runner.h"
#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;

class RichSessions : public FakeSessions,
                     public SessionClonePort,
                     public SessionControlPort,
                     public TaskStateWriter {
 public:
  base::Result<st::SessionID> CloneSession(const base::Context&, const st::SessionID&,
                                           std::string_view title) override {
    calls.push_back("clone:" + std::string(title));
    return st::SessionID("copy");
  }
  base::Result<st::SessionID> ForkSession(const base::Context&, const st::SessionID&,
                                          std::string_view title, const st::NodeID& from) override {
    calls.push_back("fork:" + std::string(title) + ":" + from.String());
    return st::SessionID("forked");
  }
  base::Result<st::BranchRef> CreateBranch(const base::Context&, const st::SessionID&,
                                           std::string_view name, const st::NodeID&) override {
    calls.push_back("branch:" + std::string(name));
    return st::BranchRef{st::BranchID("b2"), std::string(name), {}, {}, {}};
  }
  base::Result<void> Rewind(const base::Context&, const st::SessionID&,
                            const st::NodeID& node) override {
    calls.push_back("rewind:" + node.String());
    return base::Ok();
  }
  base::Result<void> SwitchBranch(const base::Context&, const st::SessionID&,
                                  const st::BranchID& b) override {
    calls.push_back("switch:" + b.String());
    return base::Ok();
  }
  base::Result<void> UpdateTaskState(const base::Context&, const st::SessionID&, const st::TurnID&,
                                     const st::TaskStateUpdate& u) override {
    calls.push_back("progress:" + u.goal);
    return base::Ok();
  }
  std::vector<std::string> calls;
};

class FakeContext : public ContextManager, public ModelAwareContextManager {
 public:
  base::Result<st::ModelRequest> BuildRequest(const base::Context&,
                                              const ContextBuildParams&) override {
    return st::ModelRequest{};
  }
  st::ContextBudget CalculateBudget(const st::Model& m) override {
    st::ContextBudget b;
    b.context_window = m.ref.model_id.Empty() ? 1 : 1000;
    return b;
  }
  base::Result<st::Compaction> Compact(const base::Context&, const st::SessionID&,
                                       const st::BranchID&, const st::ContextBudget&) override {
    return base::Error::New("plain compact must not be chosen");
  }
  base::Result<st::Compaction> CompactForModel(const base::Context&, const st::SessionID&,
                                               const st::BranchID&, const st::ContextBudget& budget,
                                               const st::Model&,
                                               std::string_view instructions) override {
    seen_instructions = std::string(instructions);
    seen_window = budget.context_window;
    return next;
  }
  base::Result<CompactionDecision> ShouldCompact(const base::Context&, const st::SessionID&,
                                                 const st::BranchID&,
                                                 const CompactionCheck&) override {
    return CompactionDecision{};
  }
  base::Result<st::Compaction> next = st::Compaction{};
  std::string seen_instructions;
  int64_t seen_window = 0;
};

class FakeCatalog : public ModelCatalog {
 public:
  base::Result<st::Model> DefaultModel(const base::Context&) override {
    st::Model m;
    m.ref.model_id = st::ModelID("default");
    return m;
  }
  base::Result<st::Model> ResolveModel(const base::Context&, const st::ModelRef& ref) override {
    resolved.push_back(ref);
    st::Model m;
    m.ref = ref;
    m.display_name = "resolved";
    return m;
  }
  std::vector<st::ModelRef> resolved;
};

class SessionCommandTest : public RuntimeTest {
 protected:
  void SetUp() override {
    sessions_ = rich_;
    Make();
  }
  void extra(RuntimeDependencies& d) override {
    d.context = context_;
    d.models = catalog_;
    d.on_model_switched = [this](const base::Context&, const st::ModelRef& ref) {
      switched_.push_back(ref);
      return base::Ok();
    };
  }
  std::shared_ptr<RichSessions> rich_ = std::make_shared<RichSessions>();
  std::shared_ptr<FakeContext> context_ = std::make_shared<FakeContext>();
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::vector<st::ModelRef> switched_;
};

TEST_F(SessionCommandTest, CopiesBranchesAndProgress) {
  (void)sessions_->AppendDurable(base::Context::Background(), st::SessionID("s1"), {}, {}, {},
                                 st::EventType("turn_resumed"), "");
  auto fork = Exec(Cmd("f", st::kCommandFork, "not json"));
  ASSERT_TRUE(fork.accepted);
  EXPECT_EQ(fork.session_id.String(), "forked");
  EXPECT_EQ(fork.applied_at, 1u);
  EXPECT_EQ(Exec(Cmd("c", st::kCommandClone)).session_id.String(), "copy");
  EXPECT_EQ(Exec(Cmd("b", st::kCommandCreateBranch, R"({"name":"alt"})")).branch_id.String(), "b2");
  EXPECT_TRUE(Exec(Cmd("w", st::kCommandSwitchBranch, R"({"branch_id":"b2"})")).accepted);
  EXPECT_TRUE(Exec(Cmd("r", st::kCommandRewind, R"({"target_node":"n1"})")).accepted);
  EXPECT_TRUE(Exec(Cmd("p", st::kCommandUpdateProgress, R"({"goal":"ship"})")).accepted);
  EXPECT_THAT(rich_->calls, ElementsAre("fork:Forked session:", "clone:", "branch:alt", "switch:b2",
                                        "rewind:n1", "progress:ship"));
}

TEST_F(SessionCommandTest, ModelAndReasoning) {
  auto ack = Exec(Cmd("m", st::kCommandSwitchModel, R"({"provider":"openai","model":"gpt"})"));
  ASSERT_TRUE(ack.accepted) << Message(ack);
  EXPECT_EQ(ack.applied_at, 1u);
  EXPECT_EQ(catalog_->resolved[0].provider_id.String(), "openai");
  ASSERT_EQ(switched_.size(), 1u);
  EXPECT_EQ(switched_[0].model_id.String(), "gpt");
  EXPECT_TRUE(Exec(Cmd("m2", st::kCommandSwitchModel, R"({"model":{"model_id":"x"}})")).accepted);
  EXPECT_TRUE(catalog_->resolved[1].provider_id.Empty());

  EXPECT_EQ(Message(Exec(Cmd("r0", st::kCommandSetReasoning, R"({"reasoning":"extreme"})"))),
            "set_reasoning requires a valid reasoning effort");
  EXPECT_EQ(Code(Exec(Cmd("r1", st::kCommandSetReasoning, R"({"reasoning":""})"))),
            "standard.invalid_contract");
  auto r = Exec(Cmd("r2", st::kCommandSetReasoning, R"({"reasoning":"xhigh"})"));
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(rt_->ConfigSnapshot().reasoning_effort.String(), "xhigh");
  EXPECT_EQ(sessions_->Types().back(), "reasoning_changed");
}

TEST_F(SessionCommandTest, CompactContext) {
  st::Compaction small;
  small.token_before = 100;
  small.token_after = 100;
  context_->next = small;
  auto skipped = Exec(Cmd("k1", st::kCommandCompactContext));
  EXPECT_EQ(Code(skipped), "context.compaction_skipped");
  EXPECT_EQ(Message(skipped),
            "nothing to compact: the summary would not be smaller than what it replaces");
  EXPECT_EQ(context_->seen_window, 1000);  // the catalogue's default model

  context_->next = base::Error::New("summarizer down");
  auto failed = Exec(Cmd("k2", st::kCommandCompactContext));
  EXPECT_EQ(Code(failed), "context.compaction_failed");
  EXPECT_EQ(Message(failed), "summarizer down");
  EXPECT_TRUE(sessions_->Types().empty());

  st::Compaction good;
  good.token_before = 100;
  good.token_after = 10;
  good.mode = "emergency";
  context_->next = good;
  auto ok = Exec(Cmd("k3", st::kCommandCompactContext, R"({"instructions":"keep paths"})"));
  ASSERT_TRUE(ok.accepted);
  EXPECT_EQ(ok.applied_at, 1u);
  EXPECT_EQ(context_->seen_instructions, "keep paths");
  EXPECT_EQ(json::parse(sessions_->Events()[0].payload.Bytes())["reason"], "overflow");

  // During a turn the request waits for the next safe point.
  script_->Set({Step{.gate = true}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(script_->WaitInCycle());
  auto during = Exec(Cmd("k4", st::kCommandCompactContext, R"({"instructions":"first"})"));
  EXPECT_TRUE(during.accepted);
  EXPECT_EQ(during.applied_at, 0u);
  Exec(Cmd("k5", st::kCommandCompactContext, R"({"instructions":"second"})"));
  EXPECT_EQ(rt_->AgentFor(st::SessionID("s1")).value()->Loop().Services().takeCompactionRequest(),
            "first");
}

TEST(SessionCommandRefusals, WithoutPorts) {
  RuntimeDependencies d;
  d.sessions = std::make_shared<FakeSessions>();
  Runtime rt(std::move(d));
  struct Case {
    st::CommandType type;
    std::string payload;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {st::kCommandFork, "", "command.rejected", "session copying is unavailable"},
      {st::kCommandClone, "", "command.rejected", "session copying is unavailable"},
      {st::kCommandRewind, "", "command.rejected", "session rewind is unavailable"},
      {st::kCommandCreateBranch, "", "command.rejected", "session branch control is unavailable"},
      {st::kCommandSwitchBranch, "", "command.rejected", "session branch control is unavailable"},
      {st::kCommandSwitchModel, "", "provider.unavailable", "model catalog is not configured"},
      {st::kCommandGenerateMedia, "{}", "command.rejected", "media generation is unavailable"},
      {st::kCommandCompactContext, "", "context.compaction_failed",
       "context manager is unavailable"},
      {st::kCommandUpdateProgress, "{}", "standard.invalid_contract",
       "update_progress requires a task goal"},
      {st::kCommandUpdateProgress, R"({"goal":"g"})", "command.rejected",
       "task state writer is unavailable"},
  };
  for (const auto& c : cases) {
    st::CommandEnvelope e;
    e.id = st::CommandID("x");
    e.session_id = st::SessionID("s1");
    e.type = c.type;
    if (!c.payload.empty()) e.payload = base::RawJson::Unchecked(c.payload);
    auto ack = rt.Commands().Execute(base::Context::Background(), e).value();
    EXPECT_EQ(ack.error ? ack.error->code : "", c.code) << c.type.String();
    EXPECT_EQ(ack.error ? ack.error->message : "", c.message) << c.type.String();
  }
}

TEST_F(SessionCommandTest, PayloadRefusals) {
  EXPECT_EQ(Message(Exec(Cmd("a", st::kCommandRewind, "{}"))), "rewind requires a target node");
  EXPECT_EQ(Message(Exec(Cmd("b", st::kCommandCreateBranch, R"({"name":""})"))),
            "create_branch requires a name");
  EXPECT_EQ(Message(Exec(Cmd("c", st::kCommandSwitchBranch, "{}"))),
            "switch_branch requires a branch ID");
  EXPECT_EQ(Message(Exec(Cmd("d", st::kCommandSwitchModel, "{}"))),
            "switch_model requires a valid model reference");
  EXPECT_TRUE(rich_->calls.empty());
}

}  // namespace
}  // namespace oru::agent::runtime::testing
