// Goal drift: files a turn changed outside the goal's declared scope are recorded on the goal.
#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "foundation/log/logger.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

std::vector<st::GoalDrift> outOfScopeChanges(const st::GoalScope* scope,
                                             const std::vector<std::string>& paths,
                                             base::TimePoint now) {
  std::vector<st::GoalDrift> out;
  for (const auto& p : paths) {
    if (!st::AllowsPath(scope, p)) out.push_back(st::GoalDrift{p, now, "", base::ZeroTime()});
  }
  return out;
}

void loopServices::recordGoalDrift(const base::Context& ctx, turnState& ts,
                                   const std::vector<std::string>& paths) {
  SessionPort* sessions = runtime_->Sessions();
  auto* writer = dynamic_cast<GoalWriter*>(sessions);
  if (paths.empty() || !writer) return;
  const st::SessionID& session = ts.snapshot.session_id;
  auto proj = sessions->Projection(ctx, session);
  if (!proj || !proj->goal || !proj->goal->scope || proj->goal->scope->Empty()) return;
  base::TimePoint now = runtime_->Clock().Now();
  auto drift = outOfScopeChanges(&*proj->goal->scope, paths, now);
  if (drift.empty()) return;
  st::GoalMutation m;
  m.operation = st::kGoalOpDrift;
  m.drift = drift;
  m.expected = proj->goal->Ref();
  m.now = now;
  auto applied = writer->MutateGoal(ctx, session, m);
  if (!applied) {
    runtime_->Logger().Debug("goal drift not recorded", log::String("session_id", session.String()),
                             log::String("error", applied.error().Message()));
    return;
  }
  runtime_->Logger().Info("turn changed files outside the goal's declared scope",
                          log::String("session_id", session.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()),
                          log::Int("files", static_cast<int64_t>(drift.size())));
}

}  // namespace oru::agent::runtime
