// The background-process manager bound to the command sandbox (its spawner), to the session
// log (its recorder), to the runtime (reconciler) and to the tools (process service).
#pragma once

#include <memory>

#include "agent/runtime/ports.h"
#include "platform/process/manager.h"
#include "platform/process/spawner.h"
#include "platform/sandbox/manager.h"
#include "ports/session_adapter.h"
#include "tools/context.h"

namespace oru::app {

// Commands of background processes run through the sandbox, under the call's policy.
class sandboxSpawner : public platform::process::Spawner {
 public:
  explicit sandboxSpawner(std::shared_ptr<platform::sandbox::SandboxManagerImpl> sandbox)
      : sandbox_(std::move(sandbox)) {}
  base::Result<std::unique_ptr<platform::process::Process>> Spawn(
      const base::Context& ctx, platform::process::SpawnRequest request,
      const foundation::standard::ExecutionPolicySnapshot& policy) override;

 private:
  std::shared_ptr<platform::sandbox::SandboxManagerImpl> sandbox_;
};

// Process states become durable "process_state_changed" events of their session.
class processRecorder : public platform::process::Recorder {
 public:
  explicit processRecorder(std::shared_ptr<ports::SessionAdapter> sessions)
      : sessions_(std::move(sessions)) {}
  base::Result<void> RecordProcessState(const base::Context& ctx,
                                        const foundation::standard::ProcessState& state) override;

 private:
  std::shared_ptr<ports::SessionAdapter> sessions_;
};

// The manager as the runtime's reconciler and turn stopper and as the tools' process service.
class processPorts : public agent::runtime::ProcessReconciler,
                     public agent::runtime::TurnStopper,
                     public tools::ProcessService {
 public:
  explicit processPorts(std::shared_ptr<platform::process::Manager> manager)
      : manager_(std::move(manager)) {}

  std::vector<foundation::standard::ProcessState> Reconcile(
      const base::Context& ctx, const std::vector<foundation::standard::ProcessState>& live) override;
  std::vector<foundation::standard::ProcessState> StopTurn(
      const base::Context& ctx, const foundation::standard::SessionID& session,
      const foundation::standard::TurnID& turn) override;

  base::Result<void> ArmSettlement(const foundation::standard::SessionID& session,
                                   std::string_view process_id) override;
  base::Result<void> DisarmSettlement(const foundation::standard::SessionID& session,
                                      std::string_view process_id) override;
  base::Result<void> Handoff(const foundation::standard::SessionID& session,
                             std::string_view process_id) override;
  base::Result<Output> Read(const foundation::standard::SessionID& session,
                            std::string_view process_id, int64_t offset, int64_t limit) override;
  base::Result<Change> Terminate(const base::Context& ctx,
                                 const foundation::standard::SessionID& session,
                                 std::string_view process_id) override;
  bool Wait(const base::Context& ctx, const foundation::standard::SessionID& session,
            std::string_view process_id) override;

 private:
  std::shared_ptr<platform::process::Manager> manager_;
};

}  // namespace oru::app
