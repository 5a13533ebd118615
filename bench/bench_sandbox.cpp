// Start-to-exit of `true` through the sandbox manager: unconfined, and under bubblewrap with a
// network namespace and the relay forwarding a proxy port; the sandbox type asked again; and
// one path check.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/sandbox/linux_backend.h"
#include "platform/security/access.h"
#include "platform/security/policy.h"

namespace {

namespace fs = std::filesystem;
namespace sandbox = oru::platform::sandbox;
namespace security = oru::platform::security;
namespace standard = oru::foundation::standard;

struct Fixture {
  fs::path root;
  standard::ExecutionPolicySnapshot policy;
  Fixture() {
    root = fs::temp_directory_path() / ("oru-bench-sandbox-" + std::to_string(::getpid()));
    fs::create_directories(root / "ws" / "src");
    fs::create_directories(root / "home" / ".oru");
    std::ofstream(root / "ws" / "src" / "main.cpp") << "int main() {}\n";
    // The program home and its sandbox ledger live in the fixture, not in the real home.
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ORU_HOME", (root / "home" / ".oru").c_str(), 1);
    security::ProfileOptions o;
    o.workspace_roots = {(root / "ws").string()};
    o.home_dir = (root / "home").string();
    policy = *security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, o);
  }
  ~Fixture() {
    std::error_code ec;  // the sandbox may still be removing its placeholders
    fs::remove_all(root, ec);
  }
};

void RunTrue(benchmark::State& state, const std::shared_ptr<sandbox::SandboxManagerImpl>& m,
             const standard::ExecutionPolicySnapshot& policy) {
  standard::ExecRequest req;
  req.Command = "/bin/true";
  for (auto _ : state) {
    standard::ExecResult res;
    auto r = m->Run(oru::base::Context::Background(), req, policy, res);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}

void BM_UnconfinedTrue(benchmark::State& state) {
  sandbox::ManagerOptions o;
  o.logger = oru::foundation::log::BaseLogger();
  o.unavailable_reason = "unconfined";
  auto m = sandbox::NewSandboxManager(std::move(o));
  standard::ExecutionPolicySnapshot full;
  full.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
  full.permission_profile.enforcement = standard::kSandboxEnforcementDisabled;
  full.permission_profile.filesystem.unrestricted = true;
  RunTrue(state, m, full);
}
BENCHMARK(BM_UnconfinedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

class Relayed final : public sandbox::EgressPool {
 public:
  explicit Relayed(std::string sock) : sock_(std::move(sock)) {}
  oru::base::Result<sandbox::ProxyEndpoint> Ensure(
      const standard::ExecutionPolicySnapshot&) override {
    return sandbox::ProxyEndpoint{18499, "token", sock_, ""};
  }
  void Close() override {}

 private:
  std::string sock_;
};

// A manager over the backend detection finds; none, the benchmark skipped, when it finds none.
std::shared_ptr<sandbox::SandboxManagerImpl> Manager(
    benchmark::State& state, sandbox::LinuxBackendOptions lo = {},
    std::shared_ptr<sandbox::EgressPool> egress = nullptr) {
  auto d = sandbox::DetectLinuxBackend(lo);
  if (!d.backend) {
    state.SkipWithError(d.reason.c_str());
    return nullptr;
  }
  sandbox::ManagerOptions o;
  o.logger = oru::foundation::log::BaseLogger();
  o.backend = d.backend;
  o.egress = std::move(egress);
  return sandbox::NewSandboxManager(std::move(o));
}

void BM_BwrapTrue(benchmark::State& state) {
  Fixture f;
  fs::create_directories(f.root / "egress");
  auto relayed = std::make_shared<Relayed>((f.root / "egress" / "proxy.sock").string());
  auto m = Manager(state, {}, relayed);
  if (!m) return;
  f.policy.permission_profile.network.allow_hosts = {"example.com"};
  RunTrue(state, m, f.policy);
}
BENCHMARK(BM_BwrapTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// What oru does for a command before bubblewrap starts: the view, the deny paths (the fixture's
// home has none of them, so each is held by a placeholder made by the first round), and the
// command's pipes and cgroup; then what it does after the command ended.
void BM_BwrapPrepare(benchmark::State& state) {
  Fixture f;
  auto d = sandbox::DetectLinuxBackend();
  if (!d.backend) {
    state.SkipWithError(d.reason.c_str());
    return;
  }
  standard::ExecRequest req;
  req.Command = "/bin/true";
  req.Dir = (f.root / "ws").string();
  for (auto _ : state) {
    auto p = d.backend->Prepare(req, f.policy, sandbox::ProxyEndpoint{}, false);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    if (p->cleanup) p->cleanup();
  }
  sandbox::RemoveIdleDenyPlaceholders();
}
BENCHMARK(BM_BwrapPrepare)->Unit(benchmark::kMicrosecond);

// The sandbox type the settings show, asked again for the same policy.
void BM_BwrapType(benchmark::State& state) {
  Fixture f;
  auto m = Manager(state);
  if (!m) return;
  for (auto _ : state) {
    auto t = m->Type(f.policy);
    if (!t) state.SkipWithError(t.error().Message().c_str());
  }
}
BENCHMARK(BM_BwrapType)->Unit(benchmark::kMicrosecond);

void BM_LandlockTrue(benchmark::State& state) {
  Fixture f;
  sandbox::LinuxBackendOptions lo;
  lo.force_landlock = true;
  auto m = Manager(state, lo);
  if (!m) return;
  RunTrue(state, m, f.policy);
}
BENCHMARK(BM_LandlockTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CanRead(benchmark::State& state) {
  Fixture f;
  std::string path = (f.root / "ws" / "src" / "main.cpp").string();
  const auto& p = f.policy.permission_profile;
  standard::TemporaryPermissionGrant none;
  for (auto _ : state) {
    benchmark::DoNotOptimize(security::CanRead(path, p, none));
  }
}
BENCHMARK(BM_CanRead)->Unit(benchmark::kMicrosecond);

}  // namespace
