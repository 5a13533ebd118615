#include "platform/sandbox/spawner.h"

#include <thread>

namespace oru::platform::sandbox {

namespace {

class SandboxedProcess final : public process::Process {
 public:
  explicit SandboxedProcess(std::shared_ptr<sandbox::Process> p) : p_(std::move(p)) {}

  base::Result<void> Start() override { return p_->Start(); }
  base::Result<void> Wait() override { return p_->Wait(); }

  bool WaitDone(base::Duration d) override {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!p_->Done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int ExitCode() const override { return p_->Done() ? p_->ExitCode() : -1; }
  int PID() const override { return p_->PID(); }

  // A process that has already ended has nothing left to kill.
  base::Result<void> Terminate() override {
    if (p_->PID() == 0 || p_->Done()) return base::Ok();
    return p_->Terminate();
  }

 private:
  std::shared_ptr<sandbox::Process> p_;
};

class SandboxSpawner final : public process::Spawner {
 public:
  explicit SandboxSpawner(std::shared_ptr<SandboxManagerImpl> m) : m_(std::move(m)) {}

  base::Result<std::unique_ptr<process::Process>> Spawn(
      const base::Context& ctx, process::SpawnRequest request,
      const foundation::standard::ExecutionPolicySnapshot& policy) override {
    ExecRequest req;
    req.Command = std::move(request.command);
    req.Args = std::move(request.args);
    req.Dir = std::move(request.dir);
    req.Stdout = std::move(request.stdout_sink);
    req.Stderr = std::move(request.stderr_sink);
    req.Risk = foundation::standard::RiskLevel("high");
    req.Effect = foundation::standard::ToolEffectClass("unknown");
    req.Requested = std::move(request.requested);
    auto p = ORU_TRY(m_->Spawn(ctx, std::move(req), policy));
    return std::unique_ptr<process::Process>(new SandboxedProcess(std::move(p)));
  }

 private:
  std::shared_ptr<SandboxManagerImpl> m_;
};

}  // namespace

std::unique_ptr<process::Spawner> NewSandboxSpawner(std::shared_ptr<SandboxManagerImpl> manager) {
  return std::make_unique<SandboxSpawner>(std::move(manager));
}

}  // namespace oru::platform::sandbox
