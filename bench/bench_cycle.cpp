// The harness around one model cycle: a whole turn through the real cycle engine, tool runner
// and turn controller, the real OpenAI-compatible client and the local fake service, the real
// SQLite session store; and the authorisation of one call under 50 approval rules.
//
// Cycle overhead = a cycle's wall time (from the durable log: from the turn's start or the
// previous cycle's end to the cycle's end) minus the time the request that cycle sent takes
// when posted again straight to a second fake with the same answer (the fake's own time for that
// request plus the transfer). small_request_overhead_median_ms subtracts a small request's read
// instead, which leaves the fake's reading of the real request in the harness's share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/cycle_factories.h"
#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/event_bus.h"
#include "agent/runtime/event_subscriber.h"
#include "agent/runtime/internal/toolrunner_batch.h"
#include "agent/runtime/runtime.h"
#include "model/provider/openai/provider.h"
#include "ports/context_adapter.h"
#include "ports/session_adapter.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"
#include "store/session/manager.h"
#include "cycle_overhead.h"
#include "testkit/fake_openai_chat.h"

namespace {

namespace st = oru::foundation::standard;
namespace rt = oru::agent::runtime;
namespace rtt = oru::agent::runtime::testing;
namespace db = oru::store::database;
namespace ss = oru::store::session;
namespace base = oru::base;
using oru::testkit::ChatReply;
using Clock = std::chrono::steady_clock;

using oru::bench::Ms;
using oru::bench::Quantile;

struct Turns {
  std::string dir;
  std::unique_ptr<oru::testkit::FakeOpenAIChat> fake;    // serves the turns
  std::unique_ptr<oru::testkit::FakeOpenAIChat> direct;  // serves the baseline reads
  std::shared_ptr<st::Provider> directProvider;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<db::SessionRepository> repo;
  std::shared_ptr<ss::Manager> manager;
  std::shared_ptr<oru::ports::SessionAdapter> adapter;
  std::shared_ptr<st::Provider> provider;
  std::unique_ptr<rt::EventBus> bus;
  std::unique_ptr<rt::Runtime> runtime;
  st::SessionID session;
  int turns = 0;

  Turns() {
    dir =
        std::filesystem::temp_directory_path() / ("oru-bench-cycle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    fake = oru::testkit::FakeOpenAIChat::Start().value();
    direct = oru::testkit::FakeOpenAIChat::Start().value();
    database = db::Database::Open("sqlite", dir + "/oru.db").value();
    (void)db::Migrate(database->DB());
    repo = db::NewSessionRepository(database->DB());
    manager = ss::Manager::New(ss::NewRepositoryStore(*repo), dir, {}).value();
    adapter = std::make_shared<oru::ports::SessionAdapter>(manager);
    auto tools = std::make_shared<rtt::MapResolver>();
    tools->Add(std::make_shared<rtt::FuncTool>(
        rtt::ToolDef("echo"), [](const base::Context&, const st::ToolRequest& r) {
          return base::Result<st::ToolResult>(rtt::TextResult("echo:" + r.arguments.Bytes()));
        }));
    oru::model::provider::openai::ProviderOptions po;
    po.id = st::ProviderID("fake");
    po.name = "fake";
    po.api_key = "k";
    po.endpoint = fake->BaseURL();
    provider = std::shared_ptr<st::Provider>(oru::model::provider::openai::NewProvider(po));
    po.endpoint = direct->BaseURL();
    directProvider = std::shared_ptr<st::Provider>(oru::model::provider::openai::NewProvider(po));
    rt::RuntimeDependencies d;
    d.sessions = adapter;
    d.checkpoints = adapter;
    d.context = std::make_shared<oru::ports::ContextAdapter>(
        adapter, oru::agent::context::BudgetCalculator(4000, 6000, 6000, 2000));
    d.capabilities = std::make_shared<rtt::FixedCapabilities>(tools);
    d.providers = std::make_shared<rtt::OneProvider>(provider);
    d.tools = tools;
    bus = std::make_unique<rt::EventBus>();
    d.transient = bus->AsTransientBus();
    d.loop = rt::CycleLoopFactories(nullptr);
    runtime = std::make_unique<rt::Runtime>(std::move(d));
    session = manager->CreateSession(base::Context::Background(), "bench").value()->ID();
  }
  ~Turns() {
    (void)runtime->Close();
    runtime.reset();
    adapter.reset();
    manager.reset();
    repo.reset();
    database.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs one turn to its end; the time from the command to the completion event, or a negative
  // value when the turn did not complete.
  double Turn() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    uint64_t after = adapter->LastDurableSeq(ctx, session).value();
    auto feed = runtime->Events().Subscribe(ctx, session, after).value();
    st::CommandEnvelope c;
    c.id = st::CommandID("b" + std::to_string(++turns));
    c.session_id = session;
    c.type = st::kCommandSubmitTurn;
    c.payload = base::RawJson::Unchecked(R"({"input":"go"})");
    auto start = Clock::now();
    if (!runtime->Commands().Execute(base::Context::Background(), c).value().accepted) return -1;
    double took = -1;
    while (auto e = feed->ReceiveFor(std::chrono::seconds(20))) {
      auto t = e->type.String();
      if (t == "turn_completed") {
        took = Ms(Clock::now() - start);
        break;
      }
      if (t == "turn_failed" || t == "turn_aborted" || t == "turn_paused") break;
    }
    cancel();
    while (adapter->IsSessionLocked(session)) std::this_thread::yield();
    return took;
  }

  // The same answer read straight from the fake through the same client.
  double Direct(const ChatReply& reply) {
    return oru::bench::DirectRead(*direct, *directProvider, reply, st::ModelID("gpt-test"));
  }
};

constexpr int kMeasuredTurns = 50;

ChatReply ToolReply() {
  return ChatReply().ToolCall(0, "c1", "echo", R"({"text":"hi"})").Finish("tool_calls");
}
ChatReply FinalReply() { return ChatReply().Text("All done.").Finish("stop"); }

void BM_CycleOverhead(benchmark::State& state) {
  Turns t;
  // The fake answers in the order the replies were queued: 100 one-cycle turns (a user and an
  // assistant node each), then a tool call and a final answer per measured turn.
  for (int i = 0; i < 100; i++) t.fake->Reply(FinalReply());
  for (int i = 0; i < kMeasuredTurns; i++) {
    t.fake->Reply(ToolReply());
    t.fake->Reply(FinalReply());
  }
  for (int i = 0; i < 100; i++)
    if (t.Turn() < 0) {
      state.SkipWithError("setup turn failed");
      return;
    }
  std::vector<double> overhead, small_overhead;
  for (auto _ : state) {
    double small[2] = {t.Direct(ToolReply()), t.Direct(FinalReply())};
    uint64_t after = t.adapter->LastDurableSeq(base::Context::Background(), t.session).value();
    if (t.Turn() < 0) {
      state.SkipWithError("turn failed");
      return;
    }
    // A cycle's wall time, from the durable log: from the event before it (the turn's start,
    // or the previous cycle's end) to its own "cycle_completed".
    auto events = t.manager->OpenSessionRead(t.session).value()->EventsAfter(after).value();
    double wall = oru::bench::TurnOverheads(events, *t.fake, *t.direct, {ToolReply(), FinalReply()},
                                            small, overhead, small_overhead);
    if (wall < 0) return state.SkipWithError("replay failed");
    state.SetIterationTime(wall / 2 / 1000);
  }
  state.counters["overhead_median_ms"] = Quantile(overhead, 0.5);
  state.counters["overhead_p99_ms"] = Quantile(overhead, 0.99);
  // Against a small request read before the turn, as measured before.
  state.counters["small_request_overhead_median_ms"] = Quantile(small_overhead, 0.5);
}
// The session grows by four nodes per turn: 200 at the start, 400 after 50 turns.
BENCHMARK(BM_CycleOverhead)
    ->UseManualTime()
    ->Iterations(kMeasuredTurns)
    ->Unit(benchmark::kMillisecond);

// Command acknowledgement while the fake holds its answer: a submit that starts a turn, then a
// steer into the running turn. Only the call to Execute is timed.
void BM_SubmitAndSteerAck(benchmark::State& state) {
  Turns t;
  std::vector<double> submit, steer;
  int n = 0;
  for (auto _ : state) {
    t.fake->Reply(ChatReply().Pause(std::chrono::milliseconds(30)).Text("ok").Finish("stop"));
    t.fake->Reply(FinalReply());  // the steered follow-up cycle
    auto bg = base::Context::Background();
    uint64_t after = t.adapter->LastDurableSeq(bg, t.session).value();
    auto [ctx, cancel] = base::WithCancel(bg);
    auto feed = t.runtime->Events().Subscribe(ctx, t.session, after).value();
    st::CommandEnvelope c;
    c.id = st::CommandID("s" + std::to_string(++n));
    c.session_id = t.session;
    c.type = st::kCommandSubmitTurn;
    c.payload = base::RawJson::Unchecked(R"({"input":"go"})");
    auto start = Clock::now();
    bool ok = t.runtime->Commands().Execute(bg, c).value().accepted;
    submit.push_back(Ms(Clock::now() - start) * 1000);
    st::CommandEnvelope g = c;
    g.id = st::CommandID("g" + std::to_string(n));
    g.type = st::kCommandSteer;
    g.payload = base::RawJson::Unchecked(R"({"input":"also this"})");
    start = Clock::now();
    ok = ok && t.runtime->Commands().Execute(bg, g).value().accepted;
    steer.push_back(Ms(Clock::now() - start) * 1000);
    state.SetIterationTime(submit.back() / 1e6);
    while (auto e = feed->ReceiveFor(std::chrono::seconds(20))) {
      auto type = e->type.String();
      if (type == "turn_completed" || type == "turn_failed" || type == "turn_aborted") break;
    }
    cancel();
    while (t.adapter->IsSessionLocked(t.session)) std::this_thread::yield();
    if (!ok) {
      state.SkipWithError("command refused");
      return;
    }
  }
  state.counters["submit_ack_median_us"] = Quantile(submit, 0.5);
  state.counters["submit_ack_p99_us"] = Quantile(submit, 0.99);
  state.counters["steer_ack_median_us"] = Quantile(steer, 0.5);
  state.counters["steer_ack_p99_us"] = Quantile(steer, 0.99);
}
BENCHMARK(BM_SubmitAndSteerAck)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

// One transient event published to a bus with four live subscribers that drain it.
void BM_BusPublish(benchmark::State& state) {
  rt::EventBus bus;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> stop{false};
  std::vector<std::function<void()>> unsubscribes;
  std::vector<std::thread> drains;
  for (int i = 0; i < 4; i++) {
    auto [queue, unsubscribe] = bus.Subscribe(ctx, st::SessionID("s"));
    unsubscribes.push_back(unsubscribe);
    drains.emplace_back([&stop, q = queue] {
      while (!stop.load()) (void)q->ReceiveFor(std::chrono::milliseconds(5));
    });
  }
  st::EventEnvelope e;
  e.session_id = st::SessionID("s");
  e.type = st::EventType("assistant_delta");
  e.payload = base::RawJson::Unchecked(R"({"text":"x"})");
  for (auto _ : state) bus.Publish(e);
  stop = true;
  for (auto& d : drains) d.join();
  for (auto& u : unsubscribes) u();
  cancel();
}
BENCHMARK(BM_BusPublish)->Unit(benchmark::kNanosecond);

// One bash call authorised against 50 rules (none matching until the last) and the shell
// analysis, with nothing to commit.
void BM_AuthoriseOneCall(benchmark::State& state) {
  std::vector<oru::foundation::config::ApprovalRule> rules;
  for (int i = 0; i < 49; i++) {
    oru::foundation::config::ApprovalRule r;
    r.name = "r" + std::to_string(i);
    r.action = i % 3 == 0 ? "deny" : "ask";
    r.match.commands = {"tool-" + std::to_string(i) + " *"};
    r.match.paths = {"**/secret-" + std::to_string(i) + "/**"};
    rules.push_back(r);
  }
  oru::foundation::config::ApprovalRule allow;
  allow.name = "git";
  allow.action = "allow";
  allow.match.commands = {"git status*"};
  rules.push_back(allow);
  auto tools = std::make_shared<rtt::MapResolver>();
  tools->Add(std::make_shared<rtt::FuncTool>(
      rtt::ToolDef("bash"), [](const base::Context&, const st::ToolRequest&) {
        return base::Result<st::ToolResult>(rtt::TextResult(""));
      }));
  rt::ToolRunnerOptions o;
  o.rules = rules;
  o.trustedProject = [](const std::string&) { return true; };
  auto runner =
      std::make_shared<rt::ToolRunnerImpl>(tools.get(), nullptr, std::chrono::seconds(60), o);
  st::TurnSnapshot turn;
  turn.session_id = st::SessionID("s");
  turn.turn_id = st::TurnID("t");
  st::CycleSnapshot cycle;
  cycle.tools = tools->Definitions();
  cycle.working_directory = "/work";
  cycle.execution_policy.approval_policy = st::kApprovalPolicyOnRequest;
  auto bg = base::Context::Background();
  for (auto _ : state) {
    auto b = std::make_shared<rt::batchRun>(runner, bg, bg, st::RequestID("r"), turn, cycle);
    b->add("c1", "bash", base::RawJson::Unchecked(R"({"command":"git status --short"})"), 0);
    auto halt = b->authorize(0);
    benchmark::DoNotOptimize(halt);
    if (b->authorizedIndices().size() != 1) state.SkipWithError("call not authorised");
  }
}
BENCHMARK(BM_AuthoriseOneCall)->Unit(benchmark::kMicrosecond);

}  // namespace
