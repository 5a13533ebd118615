#include <thread>

#include <nlohmann/json.hpp>

#include "app/internal/processes.h"
#include "foundation/standard/envelope.h"

namespace oru::app {

namespace sd = foundation::standard;
namespace proc = platform::process;

namespace {

// A sandboxed process behind the process manager's interface.
class sandboxedProcess : public proc::Process {
 public:
  explicit sandboxedProcess(std::shared_ptr<platform::sandbox::Process> p) : p_(std::move(p)) {}
  base::Result<void> Start() override { return p_->Start(); }
  base::Result<void> Wait() override { return p_->Wait(); }
  bool WaitDone(base::Duration d) override {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!p_->Done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int ExitCode() const override { return p_->ExitCode(); }
  int PID() const override { return p_->PID(); }
  base::Result<void> Terminate() override { return p_->Terminate(); }

 private:
  std::shared_ptr<platform::sandbox::Process> p_;
};

}  // namespace

base::Result<std::unique_ptr<proc::Process>> sandboxSpawner::Spawn(
    const base::Context& ctx, proc::SpawnRequest request,
    const sd::ExecutionPolicySnapshot& policy) {
  sd::ExecRequest req;
  req.Command = std::move(request.command);
  req.Args = std::move(request.args);
  req.Dir = std::move(request.dir);
  req.Stdout = std::move(request.stdout_sink);
  req.Stderr = std::move(request.stderr_sink);
  std::shared_ptr<platform::sandbox::Process> p =
      ORU_TRY(sandbox_->Spawn(ctx, std::move(req), policy));
  return std::unique_ptr<proc::Process>(std::make_unique<sandboxedProcess>(std::move(p)));
}

base::Result<void> processRecorder::RecordProcessState(const base::Context& ctx,
                                                       const sd::ProcessState& state) {
  nlohmann::json j = state;
  ORU_TRY(sessions_->AppendDurable(ctx, state.session_id, state.turn_id, sd::CycleID(),
                                   sd::RequestID(),
                                   sd::ToEventType(sd::EventKind::kProcessStateChanged), j.dump()));
  return base::Ok();
}

std::vector<sd::ProcessState> processPorts::Reconcile(const base::Context& ctx,
                                                      const std::vector<sd::ProcessState>& live) {
  return manager_->Reconcile(ctx, live);
}

std::vector<sd::ProcessState> processPorts::StopTurn(const base::Context& ctx,
                                                     const sd::SessionID& session,
                                                     const sd::TurnID& turn) {
  return manager_->StopTurn(ctx, session, turn);
}

}  // namespace oru::app
