// The control-plane facade over the App that Bootstrap assembles in an isolated HOME and
// ORU_HOME: the settings snapshot the menus open with, over a session store of 0 and 1,000
// sessions, and one flag written through ApplySettings (config.yaml edited, then a snapshot).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/controlplane_port.h"
#include "testkit/env_guard.h"
#include "ui/controlplane/facade.h"

namespace {

namespace base = oru::base;
namespace fs = std::filesystem;

// One started App per session count, kept for the whole run: filling the store is not measured.
struct Running {
  oru::testkit::EnvGuard env;
  std::shared_ptr<oru::app::App> app;
  std::unique_ptr<oru::ui::controlplane::App> port;
  std::optional<oru::ui::controlplane::Facade> facade;
  std::string error;

  explicit Running(int sessions) {
    const fs::path workspace = env.Home() / "project";
    fs::create_directories(workspace);
    std::ofstream(env.OruHome() / "config.yaml") << "# settings\nlogging: {level: error}\n";
    oru::app::BootstrapOptions o;
    o.Workspace = workspace.string();
    auto started = oru::app::Bootstrap(base::Context::Background(), o);
    if (!started) {
      error = started.error().Message();
      return;
    }
    app = std::move(*started);
    port = oru::app::NewControlPlaneApp(*app);
    facade.emplace(port.get());
    auto* manager = port->SessionManager();
    if (!manager) {
      error = "no session store";
      return;
    }
    for (int i = 0; i < sessions; ++i) {
      auto made = manager->CreateSession(base::Context::Background(), fmt::format("session {}", i));
      if (!made) {
        error = made.error().Message();
        return;
      }
      // Bound to the workspace, as the program's own sessions are, so the snapshot lists them.
      if (auto bound = port->BindLaunchWorkspace((*made)->ID()); !bound) {
        error = bound.error().Message();
        return;
      }
    }
  }
  ~Running() {
    facade.reset();
    port.reset();
    if (app) (void)app->Close();
  }
};

std::map<int, std::unique_ptr<Running>>& AllRunning() {
  static std::map<int, std::unique_ptr<Running>> running;
  return running;
}

Running& Started(int sessions) {
  auto& r = AllRunning()[sessions];
  if (!r) r = std::make_unique<Running>(sessions);
  return *r;
}

void BM_Snapshot(benchmark::State& state) {
  Running& r = Started(static_cast<int>(state.range(0)));
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const auto ctx = base::Context::Background();
  size_t listed = 0;
  for (auto _ : state) {
    auto snap = r.facade->Snapshot(ctx);
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    listed = snap->sessions.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// Flips one flag each time, so every call edits the file.
void BM_ApplySettingsOneFlag(benchmark::State& state) {
  Running& r = Started(static_cast<int>(state.range(0)));
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const auto ctx = base::Context::Background();
  bool on = false;
  for (auto _ : state) {
    on = !on;
    oru::ui::tui::SettingsPatch patch;
    patch.show_reasoning = on;
    auto snap = r.facade->ApplySettings(ctx, patch);
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ApplySettingsOneFlag)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

// The Apps close before static destructors run: closing one later would use statics (error
// sentinels first made while measuring) that are gone by then.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  AllRunning().clear();
  return 0;
}
