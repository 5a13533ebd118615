// Corrections the turn controller gives before it accepts a decision: one more chance after a
// cut-off reply, a repeating tool call, a stall, a closing answer whose claims the turn's own
// results do not support, or one the user's turn-end hook rejects. Each kind is a ladder with a
// small per-turn limit, rebuilt from the session tree when a paused turn resumes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {

// The user's turn-end hooks, as the turn controller calls them.
class TurnEndHooks {
 public:
  virtual ~TurnEndHooks() = default;
  virtual bool HasTurnEndHooks() const = 0;
  // Runs every turn-end hook and joins their answers.
  virtual HookAggregate TurnEnd(const base::Context& ctx, const st::SessionID& session,
                                const st::TurnID& turn, const std::string& answer) = 0;
};

// The id words of the ladders, in the order they are rebuilt.
inline constexpr std::string_view kLadderTruncation = "truncation";
inline constexpr std::string_view kLadderLoopAdvisory = "loop-advisory";
inline constexpr std::string_view kLadderLoop = "loop";
inline constexpr std::string_view kLadderVerify = "verify";
inline constexpr std::string_view kLadderTurnEnd = "turn-end";

inline constexpr int kTruncationLimit = 1;
inline constexpr int kLoopAdvisoryLimit = 2;
inline constexpr int kLoopNudgeLimit = 2;
inline constexpr int kTurnEndLimit = 2;

struct correctionLadders {
  int truncation = 0;
  int loopAdvisories = 0;
  int loopNudges = 0;
  int verifyAttempts = 0;
  int turnEnd = 0;

  bool operator==(const correctionLadders&) const = default;
};

// What challenge makes of the evaluator's decision.
struct challengeResult {
  foundation::task::DecisionKind kind = foundation::task::DecisionContinue;
  std::string reason;
  bool challenged = false;
};

std::string correctionMessageID(std::string_view word, const st::TurnID& turn, int attempt);
// The attempt a correction node of this ladder and turn carries, when the id is one.
std::optional<int> correctionAttempt(std::string_view nodeID, std::string_view word,
                                     const st::TurnID& turn);
correctionLadders correctionLaddersFromTree(const st::SessionTreeView& tree,
                                            const st::TurnID& turn);

std::string loopNudgeText(std::string_view reason, int earlierNudges);
std::string loopSequenceNudgeText(std::string_view reason, int earlierNudges);
std::string verificationNudgeText(const std::vector<std::string>& claims,
                                  std::string_view summary);
std::string turnEndFeedback(const HookAggregate& aggregate);
// The closing answer as the verifier reads it: the reply's text, then the reported result.
std::string verificationAnswer(const turnState& ts, const foundation::task::CycleOutcome& outcome);

inline constexpr std::string_view kTruncationNotice =
    "Notice: your previous response was cut off at the model's output limit before it finished. "
    "Continue from where it stopped and finish the thought. If the answer does not fit in one "
    "response, write the remainder to a file or split it across turns rather than stopping "
    "mid-sentence.";

}  // namespace oru::agent::runtime
