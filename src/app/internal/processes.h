// The background-process manager bound to the session log (its recorder) and to the runtime
// (reconciler).
#pragma once

#include <memory>

#include "agent/runtime/ports.h"
#include "agent/runtime/runtime.h"
#include "platform/process/manager.h"
#include "ports/session_adapter.h"
#include "tools/sessiontools/sessiontools.h"

namespace oru::app {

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

// The manager as the runtime's reconciler and turn stopper.
class processPorts : public agent::runtime::ProcessReconciler, public agent::runtime::TurnStopper {
 public:
  explicit processPorts(std::shared_ptr<platform::process::Manager> manager)
      : manager_(std::move(manager)) {}

  std::vector<foundation::standard::ProcessState> Reconcile(
      const base::Context& ctx,
      const std::vector<foundation::standard::ProcessState>& live) override;
  std::vector<foundation::standard::ProcessState> StopTurn(
      const base::Context& ctx, const foundation::standard::SessionID& session,
      const foundation::standard::TurnID& turn) override;

 private:
  std::shared_ptr<platform::process::Manager> manager_;
};

// The manager stops a subagent's job by sending its session a stop command through the
// runtime's command service.
class agentStopper : public platform::process::AgentStopper {
 public:
  explicit agentStopper(std::shared_ptr<agent::runtime::Runtime> runtime);
  base::Result<void> StopAgent(const base::Context& ctx,
                               const foundation::standard::SessionID& child) override;

 private:
  tools::sessiontools::SubagentStopper stopper_;
};

}  // namespace oru::app
