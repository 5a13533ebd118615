// The decision taken after every model cycle of a turn: run another cycle, complete, pause for
// a blocker or for the user, or stop for lack of progress or an exhausted budget. Also applies
// the model's explicit progress reports to the task state and judges whether a reply reads
// like a final answer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/task_state.h"
#include "foundation/standard/tool.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::task {

// Limits of one turn; for the first three 0 or less means no limit. The stagnation and
// repeated-error limits are used as given.
struct Budget {
  int64_t max_cycles = 0;
  base::Duration max_wall_time{0};
  int64_t max_tool_calls = 0;
  int64_t max_stagnant_cycles = 0;
  int64_t max_repeated_errors = 0;
};

// What the turn has used so far, kept by the turn controller.
struct BudgetState {
  int64_t cycles_used = 0;  // the number of the cycle just finished
  int64_t tool_calls_used = 0;
  base::Duration elapsed{0};
  int64_t stagnant_cycles = 0;  // consecutive cycles without meaningful progress
  int64_t repeated_errors = 0;  // consecutive cycles ending with the same last failure
};

// Facts of one finished cycle.
struct CycleOutcome {
  std::optional<standard::AssistantMessage> assistant;
  std::optional<standard::Usage> usage;
  standard::CycleID cycle_id;
  standard::AssistantDisposition disposition;
  std::vector<standard::ToolCallContent> tool_calls;
  std::vector<standard::ToolResult> tool_results;
  std::vector<standard::TaskEffect> meaningful_effects;
  std::vector<standard::ValidationEvidence> validation_evidence;
  std::vector<standard::ErrorFingerprint> error_fingerprints;
  uint64_t cycle_no = 0;
  uint64_t progress_revision_before = 0;
  uint64_t progress_revision_after = 0;
  base::Duration duration{0};
  bool meaningful_progress = false;
  bool had_successful_tool = false;
  bool had_external_effect = false;
  bool truncated = false;
  bool final_like_response = false;
  bool repeated_tool_loop = false;
  bool repeated_tool_loop_advisory = false;
  bool repeated_tool_sequence = false;
  bool repeated_tool_sequence_advisory = false;
  std::string repeated_tool_names;
  bool no_progress = false;
  std::string no_progress_detail;
  bool blocker_needs_user = false;
};

enum DecisionKind : uint8_t {
  DecisionContinue = 0,
  DecisionComplete = 1,
  DecisionBlocked = 2,
  DecisionNeedsUser = 3,
  DecisionStalled = 4,
  DecisionBudgetExhausted = 5,
};

struct Decision {
  DecisionKind kind = DecisionContinue;
  std::string reason;

  bool operator==(const Decision&) const = default;
};

// Holds only its budget, so one evaluator serves every turn and may be used concurrently.
class Evaluator {
 public:
  explicit Evaluator(Budget budget) : budget_(budget) {}
  // Pure; never fails. state may be null.
  Decision Evaluate(const standard::TaskState* state, const BudgetState& budget,
                    const CycleOutcome& outcome) const;

 private:
  Budget budget_;
};

// "task goal is required".
const base::Error& ErrTaskGoalRequired();

// The next task state after a progress report, and whether it differs from prev (null when
// there is none). now is the update time, in UTC.
base::Result<std::pair<standard::TaskState, bool>> ApplyUpdate(
    const standard::TaskState* prev, const standard::TaskStateUpdate& update, standard::Time now);

// Whether a problem names the user, an approval, a credential or a permission.
bool NeedsUser(const std::vector<std::string>& problems);

// Whether the reply's first non-blank text reads like a final answer rather than an
// announcement of work about to start.
bool FinalLike(const standard::AssistantMessage* message);

void to_json(nlohmann::json& j, const Decision& v);
void from_json(const nlohmann::json& j, Decision& v);

}  // namespace oru::foundation::task
