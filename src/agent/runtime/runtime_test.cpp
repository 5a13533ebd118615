#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::HasSubstr;

TEST(RuntimeConfigTest, BuiltInValues) {
  RuntimeConfig c;
  EXPECT_EQ(c.steering_mode, "one-at-a-time");
  EXPECT_EQ(c.follow_up_mode, "one-at-a-time");
  EXPECT_EQ(c.default_tool_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.bash_tool_timeout, std::chrono::seconds(120));
  EXPECT_EQ(c.graceful_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.compaction_timeout, std::chrono::seconds(120));
  EXPECT_EQ(c.max_cycles_per_turn, 256);
  EXPECT_EQ(c.max_wall_time, base::Duration::zero());
  EXPECT_EQ(c.max_tool_calls, 0);
  EXPECT_EQ(c.max_stagnant_cycles, 4);
  EXPECT_EQ(c.max_repeated_errors, 4);
  EXPECT_EQ(c.max_consecutive_model_errors, 8);
  EXPECT_EQ(c.max_consecutive_tool_errors, 16);
  EXPECT_EQ(c.artifact_inline_limit, 32768);
  EXPECT_EQ(c.checkpoint_interval, std::chrono::seconds(300));
  EXPECT_EQ(c.provider_retry_max_attempts, 4);
  EXPECT_EQ(c.provider_retry_base_delay, std::chrono::seconds(1));
  EXPECT_EQ(c.provider_retry_max_delay, std::chrono::seconds(30));
  EXPECT_DOUBLE_EQ(c.provider_retry_jitter, 0.2);
  EXPECT_TRUE(c.auto_approve_read);
  EXPECT_TRUE(c.finalization_enabled);
  EXPECT_TRUE(c.memory_enabled);
  EXPECT_TRUE(c.auto_resume_after_crash);
  EXPECT_EQ(c.memory_recall_limit, 5);
  EXPECT_TRUE(c.reasoning_effort.Empty());
  EXPECT_TRUE(c.working_directory.empty());
}

class RuntimeOpsTest : public RuntimeTest {};

TEST_F(RuntimeOpsTest, AgentsAreSharedReleasedAndRefusedAfterClose) {
  std::shared_ptr<Agent> a, b;
  std::thread t1([&] { a = rt_->AgentFor(st::SessionID("s1")).value(); });
  std::thread t2([&] { b = rt_->AgentFor(st::SessionID("s1")).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(rt_->AgentsCount(), 1u);
  EXPECT_FALSE(rt_->ReleaseAgentIfIdle(st::SessionID("other")).value());
  EXPECT_TRUE(rt_->ReleaseAgentIfIdle(st::SessionID("s1")).value());
  EXPECT_EQ(rt_->AgentsCount(), 0u);
  // A command for a released agent lands on a fresh one.
  auto ack = a->EnqueueCommand(base::Context::Background(), Cmd("p", st::kCommandPause));
  ASSERT_FALSE(ack.has_value());
  EXPECT_TRUE(ack.error().Is(ErrAgentClosed()));
  EXPECT_EQ(Code(Exec(Cmd("p", st::kCommandPause))), "command.conflict");

  rt_->Close().value();
  EXPECT_EQ(rt_->AgentFor(st::SessionID("s1")).error().Message(), "runtime is stopping");
  EXPECT_EQ(rt_->ReleaseAgentIfIdle(st::SessionID("s1")).error().Message(), "runtime is stopping");
  EXPECT_EQ(rt_->Commands()
                .Execute(base::Context::Background(), Cmd("p", st::kCommandPause))
                .error()
                .Message(),
            "runtime is stopping");
}

// A front end that never ends its subscription still finds it ended by the runtime's close, and
// none of its threads is left to touch the session store the application closes next.
TEST_F(RuntimeOpsTest, CloseEndsEventSubscriptions) {
  auto q = rt_->Events().Subscribe(base::Context::Background(), st::SessionID("s1"), 0).value();
  rt_->Close().value();
  while (q->TryReceive()) {
  }
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(rt_->Events().Subscribe(base::Context::Background(), st::SessionID("s1"), 0));
}

TEST_F(RuntimeOpsTest, BusyAgentIsNotReleased) {
  script_->Set({Step{.gate = true}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(script_->WaitInCycle());
  EXPECT_FALSE(rt_->ReleaseAgentIfIdle(st::SessionID("s1")).value());
  EXPECT_TRUE(rt_->TurnRunning(st::SessionID("s1")));
}

TEST_F(RuntimeOpsTest, ConfigChangesReachSnapshots) {
  rt_->UpdateConfig([](RuntimeConfig& c) { c.max_cycles_per_turn = 7; });
  rt_->UpdateConfig(nullptr);
  EXPECT_EQ(rt_->ConfigSnapshot().max_cycles_per_turn, 7);
  RuntimeConfig given;
  given.provider_retry_max_attempts = 0;
  given.steering_mode = "";
  Make(given);
  EXPECT_EQ(rt_->ConfigSnapshot().provider_retry_max_attempts, 0);
  EXPECT_EQ(rt_->Commands()
                .Execute(base::Context::Background(), Cmd("p", st::kCommandPause))
                ->error->code,
            "command.conflict");
}

struct NamedHooks : HookRunner {
  std::vector<HookConfig> hooks;
  std::string folder;
};

TEST(AgentCreationTest, HooksComeFromTheSessionScopeAndResolver) {
  RuntimeConfig cfg;
  cfg.working_directory = "/fallback";
  cfg.hooks = {HookConfig{"turn_end", "", "echo default"}};
  cfg.scope_resolver = [](const st::SessionID& s) -> base::Result<st::WorkspaceScope> {
    if (s.String() == "scoped") return st::WorkspaceScope{7, "/ws"};
    return base::Error::New("no workspace");
  };
  cfg.hooks_resolver = [](const st::SessionID& s) {
    std::vector<HookConfig> own;
    if (s.String() == "scoped") own.push_back(HookConfig{"turn_end", "", "echo own"});
    return own;
  };
  RuntimeDependencies d;
  d.sessions = std::make_shared<FakeSessions>();
  d.config = cfg;
  d.loop.hookRunner = [](const std::vector<HookConfig>& hooks, const std::string& folder) {
    auto h = std::make_shared<NamedHooks>();
    h->hooks = hooks;
    h->folder = folder;
    return h;
  };
  std::vector<HookRunner*> given;
  d.loop.toolRunner = [&](Runtime&, const RuntimeConfig&, const st::SessionID&,
                          std::shared_ptr<HookRunner> hooks) -> std::shared_ptr<ToolRunner> {
    given.push_back(hooks.get());
    return nullptr;
  };
  Runtime rt(std::move(d));
  auto* scoped =
      static_cast<NamedHooks*>(rt.AgentFor(st::SessionID("scoped")).value()->Loop().Hooks());
  EXPECT_EQ(scoped->folder, "/ws");
  EXPECT_EQ(scoped->hooks[0].command, "echo own");
  auto* plain =
      static_cast<NamedHooks*>(rt.AgentFor(st::SessionID("plain")).value()->Loop().Hooks());
  EXPECT_EQ(plain->folder, "/fallback");
  EXPECT_EQ(plain->hooks[0].command, "echo default");
  EXPECT_EQ(given, (std::vector<HookRunner*>{scoped, plain}));
}

TEST(TurnWaitsTest, AddAndTake) {
  TurnWaits w;
  w.Add(st::TurnID(""), std::chrono::seconds(1));
  w.Add(st::TurnID("t"), std::chrono::seconds(-1));
  w.Add(st::TurnID("t"), std::chrono::seconds(2));
  w.Add(st::TurnID("t"), std::chrono::seconds(3));
  EXPECT_EQ(w.Take(st::TurnID("")), base::Duration::zero());
  EXPECT_EQ(w.Take(st::TurnID("t")), std::chrono::seconds(5));
  EXPECT_EQ(w.Take(st::TurnID("t")), base::Duration::zero());
}

class FakeModels : public ModelCatalog {
 public:
  bool fail = false;
  base::Result<st::Model> DefaultModel(const base::Context&) override {
    if (fail) return base::Error::New("no default");
    st::Model m;
    m.ref.model_id = st::ModelID("default-model");
    return m;
  }
  base::Result<st::Model> ResolveModel(const base::Context&, const st::ModelRef& ref) override {
    st::Model m;
    m.ref = ref;
    return m;
  }
};

TEST(QueryControllerTest, ProjectionAndMissingPorts) {
  auto models = std::make_shared<FakeModels>();
  auto sessions = std::make_shared<FakeSessions>();
  RuntimeDependencies d;
  d.sessions = sessions;
  d.models = models;
  Runtime rt(std::move(d));
  auto bg = base::Context::Background();
  EXPECT_EQ(rt.Queries().Projection(bg, st::SessionID("s1"))->model->ref.model_id.String(),
            "default-model");
  models->fail = true;
  auto proj = rt.Queries().Projection(bg, st::SessionID("s1"));
  ASSERT_TRUE(proj.has_value());
  EXPECT_FALSE(proj->model.has_value());
  sessions->FailProjection(true);
  EXPECT_THAT(rt.Queries().Projection(bg, st::SessionID("s1")).error().Message(),
              HasSubstr("projection unreadable"));

  Runtime bare{RuntimeDependencies{}};
  auto err = bare.Queries().Projection(bg, st::SessionID("s1")).error();
  ASSERT_NE(st::AsStructured(err), nullptr);
  EXPECT_EQ(st::AsStructured(err)->code, "session.not_found");
  EXPECT_EQ(st::AsStructured(err)->message, "sessions port is not configured");
  base::Error tree_err = bare.Queries().SessionTree(bg, st::SessionID("s")).error();
  EXPECT_EQ(st::AsStructured(tree_err)->code, "session.not_found");
  base::Error art_err = bare.Queries().Artifact(bg, st::ArtifactID("a"), 0, 0).error();
  auto art = st::AsStructured(art_err);
  EXPECT_EQ(art->code, "standard.invalid_contract");
  EXPECT_EQ(art->message, "artifacts store is not configured");
  EXPECT_FALSE(bare.TurnRunning(st::SessionID("s")));
}

}  // namespace
}  // namespace oru::agent::runtime::testing
