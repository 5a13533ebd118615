// After each cycle: evidence, budget and the evaluator's decision; then continue, complete or
// pause the turn.
#pragma once

#include <string>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/loop_detection.h"
#include "base/clock.h"
#include "foundation/task/evaluator.h"

namespace oru::agent::runtime {

class TurnControllerImpl : public TurnController {
 public:
  TurnControllerImpl(turnDependencies deps, const RuntimeConfig& config, base::Clock& clock);

  base::Result<Observation> ObserveCycle(const base::Context& ctx, turnState& ts,
                                         const foundation::task::CycleOutcome& outcome,
                                         const st::CycleSnapshot& snapshot) override;
  base::Result<bool> Transition(const base::Context& ctx, turnState& ts,
                                foundation::task::DecisionKind kind,
                                const std::string& reason) override;
  base::Result<void> restoreCorrectionLadders(const base::Context&, turnState&) override {
    return base::Ok();
  }

 private:
  base::Result<void> setTaskStatus(const base::Context& ctx, turnState& ts, std::string_view status,
                                   const std::string& reason);
  base::Result<void> finalize(const base::Context& ctx, turnState& ts, const std::string& reason);
  void publishBudget(const turnState& ts);

  turnDependencies deps_;
  foundation::task::Evaluator evaluator_;
  // The loop detector of the turn being run (one turn at a time per agent loop).
  st::TurnID loopTurn_;
  toolLoopDetector toolLoop_;
  base::Clock* clock_;
};

foundation::task::Budget budgetFromConfig(const RuntimeConfig& config);

inline constexpr std::string_view kOpenPlanGuidance =
    "Notice: The previous response appeared to conclude the turn, but the task plan still has "
    "open steps. If you are finished, please update the task plan status or conclude. Otherwise, "
    "continue executing the remaining steps with appropriate tools.";

}  // namespace oru::agent::runtime
