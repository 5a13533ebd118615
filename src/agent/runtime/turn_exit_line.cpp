// The exit record of a turn and its log line.
#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "foundation/log/logger.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

st::TurnExit loopServices::turnExitFor(const turnState& ts, const std::string& reason,
                                       const std::string& detail) {
  base::Duration elapsed = ts.budget.elapsed > base::Duration::zero()
                               ? ts.budget.elapsed
                               : runtime_->Clock().Since(ts.startedAt);
  base::Duration waiting = runtime_->Waits()->Take(ts.snapshot.turn_id);
  base::Duration working = std::max(elapsed - waiting, base::Duration::zero());
  auto seconds = [](base::Duration d) { return std::chrono::duration<double>(d).count(); };
  st::TurnExit exit;
  exit.reason = reason;
  exit.detail = detail;
  exit.cycles = ts.budget.cycles_used;
  exit.tool_calls = ts.budget.tool_calls_used;
  exit.working_seconds = seconds(working);
  exit.waiting_seconds = seconds(waiting);
  runtime_->Logger().Info("turn exit", log::String("session_id", ts.snapshot.session_id.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()),
                          log::String("reason", reason), log::Int("cycles", exit.cycles),
                          log::Int("tool_calls", exit.tool_calls),
                          log::Float64("working_seconds", exit.working_seconds),
                          log::Float64("waiting_seconds", exit.waiting_seconds));
  return exit;
}

}  // namespace oru::agent::runtime
