// After each cycle: evidence, budget and the evaluator's decision; then continue, complete or
// pause the turn.
#pragma once

#include <string>

#include "agent/runtime/correction_ladders.h"
#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/loop_detection.h"
#include "base/clock.h"
#include "foundation/log/base_logger.h"
#include "foundation/task/evaluator.h"

namespace oru::agent::runtime {

class TurnControllerImpl : public TurnController {
 public:
  TurnControllerImpl(turnDependencies deps, const RuntimeConfig& config, base::Clock& clock,
                     foundation::log::BaseLogger logger = {});

  base::Result<Observation> ObserveCycle(const base::Context& ctx, turnState& ts,
                                         const foundation::task::CycleOutcome& outcome,
                                         const st::CycleSnapshot& snapshot) override;
  base::Result<bool> Transition(const base::Context& ctx, turnState& ts,
                                foundation::task::DecisionKind kind,
                                const std::string& reason) override;
  base::Result<void> restoreCorrectionLadders(const base::Context& ctx, turnState& ts) override;

  // The decision after the correction ladders; an error only when a correction cannot be stored.
  base::Result<challengeResult> challenge(const base::Context& ctx, turnState& ts,
                                          const foundation::task::CycleOutcome& outcome,
                                          foundation::task::DecisionKind kind,
                                          const std::string& reason);
  // Steps of ObserveCycle that let the judges refine the cycle's facts.
  void observeProgress(turnState& ts, const foundation::task::CycleOutcome& outcome);
  void judgeProgress(const base::Context& ctx, turnState& ts,
                     foundation::task::CycleOutcome& outcome);
  void enhanceDecisionSignals(const base::Context& ctx, turnState& ts,
                              foundation::task::CycleOutcome& outcome);

 private:
  base::Result<void> appendCorrection(const base::Context& ctx, const turnState& ts,
                                      std::string_view word, int attempt, const std::string& text);
  base::Result<challengeResult> verifyClosingAnswer(const base::Context& ctx, turnState& ts,
                                                    const foundation::task::CycleOutcome& outcome,
                                                    foundation::task::DecisionKind kind,
                                                    const std::string& reason);
  base::Result<bool> challengeTurnEnd(const base::Context& ctx, turnState& ts,
                                      const foundation::task::CycleOutcome& outcome);
  void classifyBlocker(const base::Context& ctx, turnState& ts,
                       foundation::task::CycleOutcome& outcome);
  void classifyFinalResponse(const base::Context& ctx, turnState& ts,
                             foundation::task::CycleOutcome& outcome);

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
  foundation::log::BaseLogger logger_;
};

foundation::task::Budget budgetFromConfig(const RuntimeConfig& config);

// Whether a progress judgement was made, and its likelihood. Judged at cycles 6, 9, 12, ...
std::pair<bool, double> judgeProgress(const base::Context& ctx, st::ProgressScorer* scorer,
                                      std::string_view request,
                                      const std::vector<st::RankedItem>& window, uint64_t cycleNo,
                                      const foundation::log::BaseLogger& logger = {});

inline constexpr std::string_view kOpenPlanGuidance =
    "Notice: The previous response appeared to conclude the turn, but the task plan still has "
    "open steps. If you are finished, please update the task plan status or conclude. Otherwise, "
    "continue executing the remaining steps with appropriate tools.";

}  // namespace oru::agent::runtime
