// Event scripts recorded from the real runtime: turns run against the fake OpenAI-compatible
// service over the real session store; the events the runtime publishes are folded by the
// adapter and the blocks compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <thread>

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

// Whatever reference is asked for, the answer is this one model, so no turn can fail on model
// lookup. Its provider id equals the one Start gives the provider, and the two ids reappear in the
// summary title "gpt-test via fake".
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

// Overrides the clock alone; the other host hooks keep the behaviour AdapterHost gives them.
struct NowHost : AdapterHost {
  standard::Time Now() override { return base::Now(); }
};

// A runtime over the real session store and the fake service; its commands return every event
// the session published until the one that ends them.
class RuntimeScript : public ::testing::Test {
 protected:
  using Answer = std::function<std::optional<standard::CommandEnvelope>(const standard::EventEnvelope&)>;

  // Builds the stack from the outside in: fake service, store, tools, provider, runtime, then
  // session and subscription. The provider needs the service's address and the runtime needs the
  // rest, so the order matters. Replies are queued before a turn can ask for one; a test lists
  // them in the order its model requests should receive them.
  void Start(std::vector<ChatReply> replies) {
    fake_ = testkit::FakeOpenAIChat::Start().value();
    for (auto& r : replies) fake_->Reply(std::move(r));
    store_ = store::session::testing::OpenStore((dir_.Path() / "data").string());
    // One adapter over the one store serves as session store, as checkpoint store and as the
    // context adapter's source, so these parts see the same session.
    auto adapter = std::make_shared<ports::SessionAdapter>(store_.manager);
    auto tools = std::make_shared<rtt::MapResolver>();
    auto echo = [](const base::Context&, const standard::ToolRequest& r) {
      return base::Result<standard::ToolResult>(rtt::TextResult("echo:" + r.arguments.Bytes()));
    };
    // The low-risk, read-only tool runs without an approval: the echo tests pass no Answer and
    // still reach the end of the turn.
    tools->Add(std::make_shared<rtt::FuncTool>(
        rtt::ToolDef("echo", standard::kRiskLow, standard::kToolEffectReadOnly), echo));
    // Asks first: the approval goes through the durable log.
    tools->Add(std::make_shared<rtt::FuncTool>(
        rtt::ToolDef("guarded", standard::kRiskCritical, standard::kToolEffectNonIdempotentWrite),
        echo));
    model::provider::openai::ProviderOptions po;
    po.id = standard::ProviderID("fake");
    po.name = "fake";
    po.api_key = "k";
    po.endpoint = fake_->BaseURL();
    std::shared_ptr<standard::Provider> provider(model::provider::openai::NewProvider(po));
    rt::RuntimeDependencies d;
    d.sessions = adapter;
    d.checkpoints = adapter;
    auto providers = std::make_shared<rtt::OneProvider>(provider);
    ports::ContextAdapterSettings cs;
    cs.providers = providers;
    d.context = std::make_shared<ports::ContextAdapter>(
        adapter, agent::context::BudgetCalculator(4000, 6000, 6000, 2000), cs);
    d.capabilities = std::make_shared<rtt::FixedCapabilities>(tools);
    d.providers = providers;
    d.models = std::make_shared<Catalog>();
    // The same resolver stands behind the fixed capabilities above, so the tools offered to the
    // model are the ones that can be run.
    d.tools = tools;
    d.transient = bus_.AsTransientBus();
    d.loop = rt::CycleLoopFactories(nullptr, rt::ToolRunnerExtras{});
    runtime_ = std::make_unique<rt::Runtime>(std::move(d));
    auto ctx = base::Context::Background();
    session_ = store_.manager->CreateSession(ctx, "recorded").value()->ID();
    // Subscribes before any command is sent, so the events of the first turn are not missed.
    events_ = runtime_->Events().Subscribe(ctx, session_, 0).value();
  }
  // Stops the runtime while the store, the bus and the fake service still exist. The check covers
  // a test that ends before a runtime was made.
  void TearDown() override {
    if (runtime_) (void)runtime_->Close();
  }

  // The counter gives each command of a test its own id: cmd-1, cmd-2 and so on, approvals and
  // repeated compaction requests included.
  standard::CommandEnvelope Command(const standard::CommandType& type, nlohmann::json payload) {
    standard::CommandEnvelope cmd;
    cmd.id = standard::CommandID("cmd-" + std::to_string(++commands_));
    cmd.session_id = session_;
    cmd.type = type;
    cmd.payload = base::RawJson::FromJson(payload);
    return cmd;
  }

  // Sends cmd and collects events up to one of the ending types; answer may send a command
  // for an event on the way.
  std::vector<standard::EventEnvelope> Run(const standard::CommandEnvelope& cmd,
                                           std::set<std::string> ends, Answer answer = nullptr) {
    auto ctx = base::Context::Background();
    // The acknowledgement says only that the command was accepted; its outcome arrives later as
    // events. A refusal is recorded as a failure, but the loop below still waits for an event.
    auto ack = runtime_->Commands().Execute(ctx, cmd);
    EXPECT_TRUE(ack && ack->accepted)
        << cmd.type.String() << " " << (ack ? (ack->error ? ack->error->message : "") : ack.error().Message());
    std::vector<standard::EventEnvelope> events;
    for (;;) {
      // The 20 seconds apply to each wait, not to the whole turn, so a long turn passes as long as
      // events keep coming.
      auto e = events_->ReceiveFor(std::chrono::seconds(20));
      if (!e) {
        // Lists the types received so far, which shows how far the turn got before it went quiet.
        std::string seen;
        for (const auto& x : events) seen += x.type.String() + " ";
        ADD_FAILURE() << "no " << ::testing::PrintToString(ends) << " after " << cmd.type.String()
                      << "; seen: " << seen;
        break;
      }
      // Stored before answer is called, so the returned list is complete and in order whatever the
      // callback does.
      events.push_back(*e);
      if (answer) {
        // The reply is sent from inside the receive loop, because a turn that waits for an
        // approval cannot reach its ending event before it is answered.
        if (auto reply = answer(*e)) {
          auto r = runtime_->Commands().Execute(ctx, *reply);
          EXPECT_TRUE(r && r->accepted) << reply->type.String();
        }
      }
      if (ends.contains(e->type.String())) break;
    }
    return events;
  }

  // Failure and abort also count as endings, so a turn that goes wrong returns its events at once
  // instead of running into the timeout.
  std::vector<standard::EventEnvelope> RunTurn(std::string prompt, Answer answer = nullptr) {
    return Run(Command(standard::kCommandSubmitTurn, {{"input", prompt}}),
               {"turn_completed", "turn_failed", "turn_aborted"}, std::move(answer));
  }

  std::vector<standard::EventEnvelope> RunTurn(std::vector<ChatReply> replies, std::string prompt) {
    Start(std::move(replies));
    return RunTurn(std::move(prompt));
  }

  // Replays the events into a new model, so the result depends on the events alone and a test may
  // fold them after folding them live. Block ids are left out of the lines, as the runtime's ids
  // are not fixed by the test. After the last event no block may still be streaming or pending.
  std::vector<std::string> Fold(const std::vector<standard::EventEnvelope>& events) {
    AdapterModel m;
    m.projection.session_id = session_;
    NowHost host;
    for (const auto& e : events) ApplyEvent(m, host, e);
    // The message is built only when the check fails, that is when last_error holds a value, so
    // the dereference is valid.
    EXPECT_FALSE(m.last_error) << m.last_error->Message();
    std::vector<std::string> out;
    for (const auto& b : m.timeline.blocks) {
      EXPECT_FALSE(b.streaming || b.pending) << b.type << " " << b.id;
      out.push_back(b.type + "|" + b.content + (b.title.empty() ? "" : "|" + b.title));
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration: the subscription and the runtime go
  // first, then the bus, the store and the service, and the directory that holds the store's files
  // after them. Keep that order when adding members.
  testkit::EnvGuard env_;
  testkit::TempDir dir_{"oru-tui-script-"};
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  store::session::testing::Store store_;
  rt::EventBus bus_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<base::Channel<standard::EventEnvelope>> events_;
  standard::SessionID session_;
  int commands_ = 0;
};

// Two text chunks must join into one block, and the usage of 12 and 5 must reach the summary as
// ↑12 · ↓5. The summary is matched by its beginning because real time is measured and the elapsed
// part varies.
TEST_F(RuntimeScript, StreamedReasoningAndText) {
  auto events = RunTurn({ChatReply().Reasoning("weighing it").Text("Hello ").Text("world").Finish("stop").Usage(12, 5)},
                        "say hello");
  EXPECT_THAT(Fold(events),
              ::testing::ElementsAre("user|say hello", "reasoning|weighing it",
                                     "assistant|Hello world",
                                     ::testing::StartsWith("turn_summary|↑12 · ↓5|gpt-test via fake")));
}

// The turn takes two model requests: the first reply ends with a tool call, echo returns its
// arguments, and the second reply gives the answer. The card holds the result, with the tool's
// name as its title.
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

// The service refuses the request, so no assistant text exists. The error block must stand
// directly before the summary, hence the look at the second block from the end.
TEST_F(RuntimeScript, ProviderFailureEndsWithAnErrorBlock) {
  auto events = RunTurn({ChatReply().GatewayError(400, "the request is malformed")}, "hi");
  auto blocks = Fold(events);
  ASSERT_GE(blocks.size(), 3u) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks[0], "user|hi");
  EXPECT_THAT(blocks[blocks.size() - 2], ::testing::StartsWith("error|"));
  EXPECT_THAT(blocks.back(), ::testing::StartsWith("turn_summary|failed"));
}

// Two calls in one reply, with indexes 0 and 1, must not merge although they use the same tool.
// The cards keep the order of the calls, and the summary counts both.
TEST_F(RuntimeScript, ParallelToolCallsEachGetTheirCard) {
  auto events = RunTurn({ChatReply()
                             .ToolCall(0, "call_1", "echo", R"({"n":1})")
                             .ToolCall(1, "call_2", "echo", R"({"n":2})")
                             .Finish("tool_calls"),
                         ChatReply().Text("both ran").Finish("stop")},
                        "two at once");
  EXPECT_THAT(Fold(events),
              ::testing::ElementsAre("user|two at once", "tool|echo:{\"n\":1}|echo",
                                     "tool|echo:{\"n\":2}|echo", "assistant|both ran",
                                     ::testing::StartsWith("turn_summary|2 tools|")));
}

// The approval the runtime asks on its log opens and closes in the adapter; the call then runs.
TEST_F(RuntimeScript, ApprovalAskedAndAnswered) {
  Start({ChatReply().ToolCall(0, "call_1", "guarded", R"({"x":1})").Finish("tool_calls"),
         ChatReply().Text("done").Finish("stop")});
  // This model is fed while the turn runs, so the dialog can be seen at the moment it is open;
  // Fold later replays the same events into another model.
  AdapterModel m;
  m.projection.session_id = session_;
  NowHost host;
  bool dialog_opened = false;
  auto events = RunTurn("guarded please", [&](const standard::EventEnvelope& e)
                                              -> std::optional<standard::CommandEnvelope> {
    // Runs for each event, not just the request, since the dialog is closed by an event that comes
    // after it.
    ApplyEvent(m, host, e);
    if (e.type.String() != "approval_requested") return std::nullopt;
    dialog_opened = m.modal == kModalApproval && m.approval.has_value();
    // The request's id ties the decision to the waiting call; a scope of once covers this call
    // alone.
    auto req = nlohmann::json::parse(e.payload.Bytes());
    return Command(standard::kCommandApprove,
                   {{"approval_id", req["id"]}, {"decision", "allow"}, {"scope", "once"}});
  });
  EXPECT_TRUE(dialog_opened);
  EXPECT_EQ(m.modal, kModalNone);
  EXPECT_FALSE(m.approval.has_value());
  auto blocks = Fold(events);
  // User, tool, assistant and summary: the approval itself leaves no block behind.
  ASSERT_EQ(blocks.size(), 4u) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks[1], "tool|echo:{\"x\":1}|guarded");
  EXPECT_EQ(blocks[2], "assistant|done");
}

// A compaction asked between turns ends as one compaction card holding the summary.
TEST_F(RuntimeScript, CompactionBetweenTurns) {
  // More than the 20000 tokens a compaction keeps.
  std::string long_answer;
  // A sentence is 47 to 50 bytes long, so one answer comes to about 124,000 bytes, and it is sent
  // twice.
  for (int i = 0; i < 2500; ++i) {
    long_answer += "a fairly long sentence of the answer number " + std::to_string(i) + ". ";
  }
  // Three replies serve the three turns; the fourth answers the request the compaction makes for
  // its summary.
  Start({ChatReply().Text(long_answer).Finish("stop"), ChatReply().Text(long_answer).Finish("stop"),
         ChatReply().Text("short").Finish("stop"),
         ChatReply().Text("Summary: the user asked for a long answer.").Finish("stop")});
  std::vector<standard::EventEnvelope> events;
  for (const char* prompt : {"talk a lot", "and again", "now briefly"}) {
    auto turn = RunTurn(prompt);
    // The turns are joined into one list because Fold must see the session from its first event to
    // build the blocks the compaction card follows.
    events.insert(events.end(), turn.begin(), turn.end());
  }
  // Asked while the turn still winds down, the compaction waits for the next turn: ask again
  // until it runs now.
  auto ctx = base::Context::Background();
  for (int i = 0; i < 100; ++i) {
    auto ack = runtime_->Commands().Execute(
        ctx, Command(standard::kCommandCompactContext, nlohmann::json::object()));
    ASSERT_TRUE(ack && ack->accepted) << (ack && ack->error ? ack->error->message : "");
    // An applied_at above zero marks a compaction that ran now; zero means it was accepted but put
    // off. The loop sleeps for at most 100 times 20 ms, two seconds in total.
    if (ack->applied_at > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reads the subscription directly, as the command was already sent above and Run would send
  // another. Events left over from the end of the last turn may come first; they are kept for the
  // fold too.
  for (;;) {
    auto e = events_->ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(e) << "no compaction_created";
    events.push_back(*e);
    if (e->type.String() == "compaction_created") break;
  }
  auto blocks = Fold(events);
  ASSERT_FALSE(blocks.empty());
  // The card must be the last block, after the blocks of all three turns, and hold the text of the
  // fourth reply.
  EXPECT_THAT(blocks.back(), ::testing::StartsWith("compaction|"));
  EXPECT_THAT(blocks.back(), ::testing::HasSubstr("the user asked for a long answer"));
}

}  // namespace
}  // namespace oru::ui::tui
