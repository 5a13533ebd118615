// The composition root: Bootstrap plus Close on a data folder that exists and on a fresh one,
// and the harness's own time per model cycle of a turn run through the App that Bootstrap
// assembles (every adapter bound) against the local fake OpenAI-compatible service.
//
// Cycle overhead = a cycle's wall time (from the durable log: from the turn's start or the
// previous cycle's end to the cycle's end) minus the time the request that cycle sent takes
// when posted again straight to a second fake with the same answer (the fake's own time for that
// request plus the transfer). small_request_overhead_median_ms subtracts a small request's read
// instead, which leaves the fake's reading of the real request in the harness's share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "cycle_overhead.h"
#include "model/provider/openai/provider.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"

namespace {

namespace st = oru::foundation::standard;
namespace base = oru::base;
namespace fs = std::filesystem;
using oru::testkit::ChatReply;
using Clock = std::chrono::steady_clock;

using oru::bench::Ms;
using oru::bench::Quantile;

// An isolated home with a workspace and a quiet logger.
struct Home {
  oru::testkit::EnvGuard env;
  fs::path workspace;
  Home() {
    workspace = env.Home() / "project";
    fs::create_directories(workspace);
    Config("");
  }
  void Config(const std::string& extra) {
    std::ofstream(env.OruHome() / "config.yaml") << "logging: {level: error}\n" << extra;
  }
  oru::app::BootstrapOptions Options() const {
    oru::app::BootstrapOptions o;
    o.Workspace = workspace.string();
    return o;
  }
};

void BM_BootstrapCloseExistingDataFolder(benchmark::State& state) {
  Home h;
  // The first start creates and migrates the database; the measured ones find it.
  auto first = oru::app::Bootstrap(base::Context::Background(), h.Options());
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  (void)(*first)->Close();
  for (auto _ : state) {
    auto app = oru::app::Bootstrap(base::Context::Background(), h.Options());
    if (!app) {
      state.SkipWithError(app.error().Message().c_str());
      return;
    }
    (void)(*app)->Close();
  }
}
BENCHMARK(BM_BootstrapCloseExistingDataFolder)->Unit(benchmark::kMillisecond);

void BM_BootstrapCloseFirstRun(benchmark::State& state) {
  Home h;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path home = h.env.Home() / ("home-" + std::to_string(n++));
    fs::create_directories(home);
    h.env.Set("ORU_HOME", home.string());
    std::ofstream(home / "config.yaml") << "logging: {level: error}\n";
    state.ResumeTiming();
    auto app = oru::app::Bootstrap(base::Context::Background(), h.Options());
    if (!app) {
      state.SkipWithError(app.error().Message().c_str());
      return;
    }
    (void)(*app)->Close();
  }
}
BENCHMARK(BM_BootstrapCloseFirstRun)->Unit(benchmark::kMillisecond);

constexpr int kMeasuredTurns = 50;

ChatReply ToolReply() {
  return ChatReply()
      .ToolCall(0, "c1", "ToolSearch", R"({"query":"select:WriteArtifact"})")
      .Finish("tool_calls");
}
ChatReply FinalReply() { return ChatReply().Text("All done.").Finish("stop"); }

struct AppTurns {
  Home home;
  std::unique_ptr<oru::testkit::FakeOpenAIChat> fake;    // serves the turns
  std::unique_ptr<oru::testkit::FakeOpenAIChat> direct;  // serves the baseline reads
  std::shared_ptr<st::Provider> directProvider;
  std::shared_ptr<oru::app::App> app;
  st::SessionID session;
  int turns = 0;

  base::Result<void> Start() {
    fake = ORU_TRY(oru::testkit::FakeOpenAIChat::Start());
    direct = ORU_TRY(oru::testkit::FakeOpenAIChat::Start());
    home.env.Set("FAKE_KEY", "sk-bench");
    home.Config(
        "default_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n"
        "    protocol: openai-chat-completions\n    base_url: " +
        fake->BaseURL() +
        "\n    credential: {source: env, key: FAKE_KEY}\n    models: {m1: "
        "{context_window: 64000, max_output: 4096, capabilities: {tools: true, "
        "streaming: true}}}\n");
    app = ORU_TRY(oru::app::Bootstrap(base::Context::Background(), home.Options()));
    session = ORU_TRY(app->Sessions->CreateSession(base::Context::Background(), "bench"))->ID();
    oru::model::provider::openai::ProviderOptions po;
    po.id = st::ProviderID("fake");
    po.name = "fake";
    po.api_key = "k";
    po.endpoint = direct->BaseURL();
    directProvider = std::shared_ptr<st::Provider>(oru::model::provider::openai::NewProvider(po));
    return base::Ok();
  }
  ~AppTurns() {
    if (app) (void)app->Close();
  }

  bool Locked() { return app->Sessions->IsSessionLocked(session); }

  // Runs one turn to its end; false when it did not complete.
  bool Turn() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    uint64_t after = app->Sessions->LastSeq(ctx, session).value();
    auto feed = app->Runtime->Events().Subscribe(ctx, session, after).value();
    st::CommandEnvelope c;
    c.id = st::CommandID("b" + std::to_string(++turns));
    c.session_id = session;
    c.type = st::kCommandSubmitTurn;
    c.payload = base::RawJson::Unchecked(R"({"input":"go"})");
    if (!app->Runtime->Commands().Execute(base::Context::Background(), c).value().accepted) {
      return false;
    }
    bool ok = false;
    while (auto e = feed->ReceiveFor(std::chrono::seconds(20))) {
      auto t = e->type.String();
      if (t == "turn_completed") {
        ok = true;
        break;
      }
      if (t == "turn_failed" || t == "turn_aborted" || t == "turn_paused") break;
    }
    cancel();
    while (Locked()) std::this_thread::yield();
    return ok;
  }

  // The same answer read straight from the fake through the same client.
  double Direct(const ChatReply& reply) {
    return oru::bench::DirectRead(*direct, *directProvider, reply, st::ModelID("m1"));
  }
};

void BM_AppCycleOverhead(benchmark::State& state) {
  AppTurns t;
  if (auto r = t.Start(); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  // 100 one-cycle turns first, then a tool call and a final answer per measured turn.
  for (int i = 0; i < 100; i++) t.fake->Reply(FinalReply());
  for (int i = 0; i < kMeasuredTurns; i++) {
    t.fake->Reply(ToolReply());
    t.fake->Reply(FinalReply());
  }
  for (int i = 0; i < 100; i++) {
    if (!t.Turn()) {
      state.SkipWithError("setup turn failed");
      return;
    }
  }
  std::vector<double> overhead, small_overhead;
  for (auto _ : state) {
    double small[2] = {t.Direct(ToolReply()), t.Direct(FinalReply())};
    uint64_t after = t.app->Sessions->LastSeq(base::Context::Background(), t.session).value();
    if (!t.Turn()) {
      state.SkipWithError("turn failed");
      return;
    }
    auto events = t.app->Sessions->OpenSessionRead(t.session).value()->EventsAfter(after).value();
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
BENCHMARK(BM_AppCycleOverhead)
    ->UseManualTime()
    ->Iterations(kMeasuredTurns)
    ->Unit(benchmark::kMillisecond);

}  // namespace
