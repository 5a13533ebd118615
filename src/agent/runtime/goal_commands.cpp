// The goal commands: one goal transition each, applied by the session port.
#include "agent/runtime/agent.h"
#include "agent/runtime/runtime.h"
#include "base/json_decode.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

base::Result<st::CommandAck> Agent::handleGoalCommand(const base::Context& ctx,
                                                      const st::CommandEnvelope& c) {
  auto refuse = [&](std::string code, std::string message) {
    st::CommandAck ack;
    ack.command_id = c.id;
    ack.error = st::NewStructuredError(st::kErrorClassPermanent, std::move(code),
                                       std::move(message), st::kRecoveryFail);
    return ack;
  };
  SessionPort* sessions = runtime_->Sessions();
  auto proj = ORU_TRY(sessions->Projection(ctx, sessionID_));
  st::GoalRequest req;
  if (!c.payload.Empty()) {
    auto decoded = base::DecodeJson<st::GoalRequest>(c.payload.Bytes());
    if (!decoded) {
      return refuse(std::string(st::kCodeInvalidContract), "goal payload is not valid JSON");
    }
    req = std::move(*decoded);
  }
  const std::string& type = c.type.String();
  st::GoalOperation op = type == "block_goal"      ? st::kGoalOpBlock
                         : type == "clear_goal"    ? st::kGoalOpClear
                         : type == "pause_goal"    ? st::kGoalOpPause
                         : type == "resume_goal"   ? st::kGoalOpResume
                         : type == "complete_goal" ? st::kGoalOpComplete
                                                   : st::kGoalOpCreate;
  if (op == st::kGoalOpCreate && proj.goal && proj.goal->phase != st::kGoalPhaseComplete) {
    op = st::kGoalOpEdit;
  }
  st::GoalMutation m;
  m.operation = op;
  m.objective = req.objective;
  m.max_goal_rounds = req.max_goal_rounds;
  m.now = runtime_->Clock().Now();
  if (op == st::kGoalOpCreate) m.new_id = st::NewGoalID();
  if (proj.goal && !req.id.Empty()) m.expected = st::GoalRef{req.id, req.revision};
  if (op == st::kGoalOpBlock) {
    auto reason = st::NormalizeGoalBlockReason(req.code, req.reason);
    if (!reason) {
      const st::GoalTransitionError* gte = st::AsGoalTransitionError(reason.error());
      return refuse(std::string(st::kCodeGoalInvalidBlockReason),
                    gte ? gte->message : reason.error().Message());
    }
    m.blocked_reason = *reason;
  }
  auto* writer = dynamic_cast<GoalWriter*>(sessions);
  if (!writer) return refuse(std::string(st::kCodeCommandRejected), "goal writer is unavailable");
  auto applied = writer->MutateGoal(ctx, sessionID_, m);
  if (!applied) {
    if (const st::GoalTransitionError* gte = st::AsGoalTransitionError(applied.error())) {
      return refuse(gte->code, gte->message);
    }
    return refuse(std::string(st::kCodeCommandConflict), applied.error().Message());
  }
  st::CommandAck ack;
  ack.command_id = c.id;
  ack.accepted = true;
  return ack;
}

}  // namespace oru::agent::runtime
