// Goal rounds: after a completed turn, another turn toward an active, armed goal.
#include <nlohmann/json.hpp>

#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "base/gofmt.h"
#include "foundation/log/logger.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

std::string renderGoalRoundPrompt(const st::Goal* goal) {
  if (!goal) return "";
  return fmt::format(
      "<goal_round>\nObjective: {}\nRound: {}/{}\n\n"
      "Continue working toward the objective in this same session. Treat the current workspace, "
      "tool results, and durable session state as authoritative; inspect them instead of "
      "assuming earlier narration is still current. Make concrete progress and verify the "
      "result. Before claiming completion, gather evidence that the whole objective is "
      "achieved, ReadGoal, and UpdateGoal({{action: \"complete\"}}). If work remains, leave the "
      "goal active for the next round. Report a blocker only after the same condition persisted "
      "across rounds, with UpdateGoal({{action: \"blocked\"}}) and the concrete condition as the "
      "content.\n</goal_round>",
      base::Quote(goal->objective), goal->rounds_started, goal->max_goal_rounds);
}

base::Result<void> loopServices::admitGoalRound(const base::Context& ctx, turnState& ts,
                                                const st::RuntimeProjection& proj) {
  const st::SessionID& session = ts.snapshot.session_id;
  SessionPort* sessions = runtime_->Sessions();
  auto* activation = dynamic_cast<GoalActivation*>(sessions);
  auto* writer = dynamic_cast<GoalWriter*>(sessions);
  if (!proj.goal || proj.goal->phase != st::kGoalPhaseActive ||
      proj.goal->rounds_started >= proj.goal->max_goal_rounds || !activation ||
      !activation->GoalArmed(session) || !writer) {
    return base::Ok();
  }
  st::GoalMutation m;
  m.operation = st::kGoalOpRound;
  m.expected = proj.goal->Ref();
  m.now = runtime_->Clock().Now();
  auto applied = writer->MutateGoal(ctx, session, m);
  if (!applied || !*applied) return base::Ok();
  const st::Goal& goal = **applied;
  st::SubmitTurnPayload payload;
  payload.input = renderGoalRoundPrompt(&goal);
  st::CommandEnvelope next;
  next.id = st::CommandID(fmt::format("goal-round-{}-{}", goal.id.String(), goal.rounds_started));
  next.session_id = session;
  next.type = st::kCommandSubmitTurn;
  try {
    next.payload = base::RawJson::FromJson(nlohmann::json(payload));
  } catch (const std::exception& e) {
    return base::Errorf("encode goal round payload: {}", e.what());
  }
  ts.nextCommand = std::move(next);
  runtime_->Logger().Info("goal round admitted", log::String("session_id", session.String()),
                          log::String("goal_id", goal.id.String()),
                          log::Int("round", goal.rounds_started),
                          log::Int("max_rounds", goal.max_goal_rounds));
  return base::Ok();
}

}  // namespace oru::agent::runtime
