// Event scripts recorded from the real runtime: turns run against the fake OpenAI-compatible
// service over the real session store; the events the runtime publishes are folded by the
// adapter and the blocks compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/runtime/cycle_factories.h"
#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/event_bus.h"
#include "agent/runtime/runtime.h"
#include "model/provider/openai/provider.h"
#include "ports/context_adapter.h"
#include "ports/session_adapter.h"
#include "store/session/test_util.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"
#include "ui/tui/adapter.h"

namespace oru::ui::tui {
namespace {

namespace rt = agent::runtime;
namespace rtt = agent::runtime::testing;
using testkit::ChatReply;

class Catalog : public rt::ModelCatalog {
 public:
  base::Result<standard::Model> DefaultModel(const base::Context&) override { return Model(); }
  base::Result<standard::Model> ResolveModel(const base::Context&, const standard::ModelRef&) override {
    return Model();
  }
  static standard::Model Model() {
    standard::Model m;
    m.ref = {standard::ProviderID("fake"), standard::ModelID("gpt-test")};
    m.protocol_id = standard::ProtocolID("openai-chat-completions");
    m.context_window = 128000;
    m.max_output = 4096;
    return m;
  }
};

struct NowHost : AdapterHost {
  standard::Time Now() override { return base::Now(); }
};

// Runs one turn of the prompt and returns every event the session published until it ended.
class RuntimeScript : public ::testing::Test {
 protected:
  std::vector<standard::EventEnvelope> RunTurn(std::vector<ChatReply> replies, std::string prompt) {
    auto fake = testkit::FakeOpenAIChat::Start().value();
    for (auto& r : replies) fake->Reply(std::move(r));
    auto store = store::session::testing::OpenStore((dir_.Path() / "data").string());
    auto adapter = std::make_shared<ports::SessionAdapter>(store.manager);
    auto tools = std::make_shared<rtt::MapResolver>();
    tools->Add(std::make_shared<rtt::FuncTool>(
        rtt::ToolDef("echo", standard::kRiskLow, standard::kToolEffectReadOnly),
        [](const base::Context&, const standard::ToolRequest& r) {
          return base::Result<standard::ToolResult>(rtt::TextResult("echo:" + r.arguments.Bytes()));
        }));
    model::provider::openai::ProviderOptions po;
    po.id = standard::ProviderID("fake");
    po.name = "fake";
    po.api_key = "k";
    po.endpoint = fake->BaseURL();
    std::shared_ptr<standard::Provider> provider(model::provider::openai::NewProvider(po));
    rt::EventBus bus;
    rt::RuntimeDependencies d;
    d.sessions = adapter;
    d.checkpoints = adapter;
    d.context = std::make_shared<ports::ContextAdapter>(
        adapter, agent::context::BudgetCalculator(4000, 6000, 6000, 2000));
    d.capabilities = std::make_shared<rtt::FixedCapabilities>(tools);
    d.providers = std::make_shared<rtt::OneProvider>(provider);
    d.models = std::make_shared<Catalog>();
    d.tools = tools;
    d.transient = bus.AsTransientBus();
    d.loop = rt::CycleLoopFactories(nullptr, rt::ToolRunnerExtras{});
    rt::Runtime runtime(std::move(d));
    auto ctx = base::Context::Background();
    session_ = store.manager->CreateSession(ctx, "recorded").value()->ID();
    auto ch = runtime.Events().Subscribe(ctx, session_, 0).value();
    standard::CommandEnvelope cmd;
    cmd.id = standard::CommandID("cmd-1");
    cmd.session_id = session_;
    cmd.type = standard::CommandType("submit_turn");
    cmd.payload = base::RawJson::FromJson(nlohmann::json{{"input", prompt}});
    auto ack = runtime.Commands().Execute(ctx, cmd);
    EXPECT_TRUE(ack && ack->accepted);
    std::vector<standard::EventEnvelope> events;
    for (;;) {
      auto e = ch->ReceiveFor(std::chrono::seconds(20));
      if (!e) {
        ADD_FAILURE() << "the turn did not end";
        break;
      }
      events.push_back(*e);
      const auto& t = e->type.String();
      if (t == "turn_completed" || t == "turn_failed" || t == "turn_aborted") break;
    }
    (void)runtime.Close();
    return events;
  }

  std::vector<std::string> Fold(const std::vector<standard::EventEnvelope>& events) {
    AdapterModel m;
    m.projection.session_id = session_;
    NowHost host;
    for (const auto& e : events) ApplyEvent(m, host, e);
    EXPECT_FALSE(m.last_error) << m.last_error->Message();
    std::vector<std::string> out;
    for (const auto& b : m.timeline.blocks) {
      EXPECT_FALSE(b.streaming || b.pending) << b.type << " " << b.id;
      out.push_back(b.type + "|" + b.content + (b.title.empty() ? "" : "|" + b.title));
    }
    return out;
  }

  testkit::EnvGuard env_;
  testkit::TempDir dir_{"oru-tui-script-"};
  standard::SessionID session_;
};

TEST_F(RuntimeScript, StreamedReasoningAndText) {
  auto events = RunTurn({ChatReply().Reasoning("weighing it").Text("Hello ").Text("world").Finish("stop").Usage(12, 5)},
                        "say hello");
  EXPECT_THAT(Fold(events),
              ::testing::ElementsAre("user|say hello", "reasoning|weighing it",
                                     "assistant|Hello world",
                                     ::testing::StartsWith("turn_summary|↑12 · ↓5|gpt-test via fake")));
}

TEST_F(RuntimeScript, ToolCallThenAnswer) {
  auto events = RunTurn({ChatReply().ToolCall(0, "call_1", "echo", R"({"x":1})").Finish("tool_calls"),
                         ChatReply().Text("done").Finish("stop")},
                        "use the tool");
  auto blocks = Fold(events);
  ASSERT_EQ(blocks.size(), 4u) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks[0], "user|use the tool");
  EXPECT_EQ(blocks[1], "tool|echo:{\"x\":1}|echo");
  EXPECT_EQ(blocks[2], "assistant|done");
  EXPECT_THAT(blocks[3], ::testing::StartsWith("turn_summary|1 tools|"));
}

TEST_F(RuntimeScript, ProviderFailureEndsWithAnErrorBlock) {
  auto events = RunTurn({ChatReply().GatewayError(400, "the request is malformed")}, "hi");
  auto blocks = Fold(events);
  ASSERT_GE(blocks.size(), 3u) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks[0], "user|hi");
  EXPECT_THAT(blocks[blocks.size() - 2], ::testing::StartsWith("error|"));
  EXPECT_THAT(blocks.back(), ::testing::StartsWith("turn_summary|failed"));
}

}  // namespace
}  // namespace oru::ui::tui
