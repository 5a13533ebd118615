/*
 * Connects process tracking and agent stopping to sessions, the process manager and the runtime. A
 * process state change is turned into JSON and appended as a durable event to the session and turn
 * it names. Reconciling and stopping a turn's processes go straight to the manager. Stopping an
 * agent passes through a small executor that forwards commands to the runtime.
 */
#include <nlohmann/json.hpp>

#include "app/internal/processes.h"
#include "foundation/standard/envelope.h"

namespace oru::app {

namespace sd = foundation::standard;

base::Result<void> processRecorder::RecordProcessState(const base::Context& ctx,
                                                       const sd::ProcessState& state) {
  nlohmann::json j = state;
  // The event belongs to a session and a turn but to no cycle or request, so those IDs are default
  // ones. A failed append returns its error to the caller.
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

namespace {

// Shares ownership of the runtime, so it stays alive as long as the stopper can still send
// commands.
class runtimeCommands : public tools::sessiontools::CommandExecutor {
 public:
  explicit runtimeCommands(std::shared_ptr<agent::runtime::Runtime> runtime)
      : runtime_(std::move(runtime)) {}
  base::Result<sd::CommandAck> Execute(const base::Context& ctx,
                                       const sd::CommandEnvelope& command) override {
    return runtime_->Commands().Execute(ctx, command);
  }

 private:
  std::shared_ptr<agent::runtime::Runtime> runtime_;
};

}  // namespace

agentStopper::agentStopper(std::shared_ptr<agent::runtime::Runtime> runtime)
    : stopper_(std::make_shared<runtimeCommands>(std::move(runtime))) {}

base::Result<void> agentStopper::StopAgent(const base::Context& ctx, const sd::SessionID& child) {
  return stopper_.StopAgent(ctx, child);
}

}  // namespace oru::app
