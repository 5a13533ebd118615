// `true` through the shell tool: a job of the process manager, run by bwrap (or Landlock) under
// the workspace preset, waited for and reported; the same with jobs off, straight through the
// sandbox manager; and the job path with the sandbox switched off, for the cost of the rest.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/process/manager.h"
#include "platform/sandbox/linux_backend.h"
#include "platform/sandbox/spawner.h"
#include "platform/security/policy.h"
#include "tools/bash/services.h"
#include "tools/bash/tool.h"
#include "tools/tooltest/fakes.h"

namespace {

namespace fs = std::filesystem;
namespace sd = oru::foundation::standard;
namespace process = oru::platform::process;
namespace sandbox = oru::platform::sandbox;
namespace security = oru::platform::security;
namespace tools = oru::tools;

struct Fixture {
  fs::path root =
      fs::temp_directory_path() / ("oru-bench-shell-" + std::to_string(::getpid()));
  // The program home and its sandbox ledger live in the fixture, not in the real home.
  bool env_set = [this] {
    fs::create_directories(root / "home" / ".oru");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ORU_HOME", (root / "home" / ".oru").c_str(), 1);
    return true;
  }();
  oru::base::Context bg = oru::base::Context::Background();
  std::shared_ptr<sandbox::SandboxManagerImpl> sb =
      sandbox::NewDefaultSandboxManager(oru::foundation::log::BaseLogger());
  std::unique_ptr<process::Spawner> spawner = sandbox::NewSandboxSpawner(sb);
  std::shared_ptr<process::Manager> procs =
      std::make_shared<process::Manager>(bg, spawner.get(), nullptr, process::Config{});
  tools::ToolContext tctx;

  Fixture() {
    fs::create_directories(root / "ws");
    fs::create_directories(root / "home");
    security::ProfileOptions o;
    o.workspace_roots = {(root / "ws").string()};
    o.home_dir = (root / "home").string();
    tctx.work_dir = (root / "ws").string();
    tctx.workspace_roots = o.workspace_roots;
    tctx.execution_policy = *security::ResolvePreset(sd::kExecutionPresetAutoApprove, 1, o);
    tctx.path_access = std::make_shared<tools::tooltest_fakes::RootsAccess>();
    tctx.exec_service = tools::bash::NewSandboxService(sb);
  }
  ~Fixture() {
    (void)procs->Close();
    std::error_code ec;  // the sandbox may still be removing its placeholders
    fs::remove_all(root, ec);
  }
};

void RunTrue(benchmark::State& state, bool jobs, bool confined = true) {
  Fixture f;
  if (!confined) {
    security::ProfileOptions o;
    o.workspace_roots = f.tctx.workspace_roots;
    f.tctx.execution_policy = *security::ResolvePreset(sd::kExecutionPresetFullAccess, 1, o);
  }
  if (jobs) f.tctx.processes = tools::bash::NewProcessService(f.procs);
  auto tool = tools::bash::NewTool(f.tctx);
  sd::ToolRequest req;
  req.session_id = sd::SessionID("ses_bench");
  req.arguments = oru::base::RawJson::Unchecked(R"({"command":"true"})");
  auto type = f.sb->Type(f.tctx.execution_policy);
  state.SetLabel(type ? type->String() : type.error().Message());
  for (auto _ : state) {
    auto r = tool->Execute(f.bg, req);
    if (!r || r->is_error) {
      state.SkipWithError(r ? r->content.at(0).text->text.c_str() : r.error().Message().c_str());
      break;
    }
  }
}

void BM_ShellToolTrueAsJob(benchmark::State& state) { RunTrue(state, true); }
BENCHMARK(BM_ShellToolTrueAsJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellToolTrueDirect(benchmark::State& state) { RunTrue(state, false); }
BENCHMARK(BM_ShellToolTrueDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool and the process manager alone: the same path with the sandbox switched off.
void BM_ShellToolTrueUnconfined(benchmark::State& state) { RunTrue(state, true, false); }
BENCHMARK(BM_ShellToolTrueUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
