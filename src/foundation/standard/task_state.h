// The tracked task of a long-running turn: goal, status, plan, progress and the evidence the
// runtime gathered from tool results, with the conversions to and from the older flat progress
// note.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/standard/compaction.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

using TaskStatus = TypedString<struct TaskStatusTag>;
inline constexpr TaskStatus::Literal kTaskPending{"pending"};
inline constexpr TaskStatus::Literal kTaskRunning{"running"};
inline constexpr TaskStatus::Literal kTaskWaitingUser{"waiting_user"};
inline constexpr TaskStatus::Literal kTaskBlocked{"blocked"};
inline constexpr TaskStatus::Literal kTaskStalled{"stalled"};
inline constexpr TaskStatus::Literal kTaskCompleted{"completed"};
inline constexpr TaskStatus::Literal kTaskFailed{"failed"};
inline constexpr TaskStatus::Literal kTaskPaused{"paused"};
inline constexpr TaskStatus::Literal kTaskAborted{"aborted"};
inline constexpr TaskStatus::Literal kTaskResourceLimit{"resource_limit"};

using TaskStepStatus = TypedString<struct TaskStepStatusTag>;
inline constexpr TaskStepStatus::Literal kStepPending{"pending"};
inline constexpr TaskStepStatus::Literal kStepActive{"active"};
inline constexpr TaskStepStatus::Literal kStepCompleted{"completed"};
inline constexpr TaskStepStatus::Literal kStepSkipped{"skipped"};
inline constexpr TaskStepStatus::Literal kStepBlocked{"blocked"};

using ValidationStatus = TypedString<struct ValidationStatusTag>;
inline constexpr ValidationStatus::Literal kValidationPassed{"passed"};

// One of the ten task statuses.
bool IsKnownTaskStatus(const TaskStatus& status);
// Pending, active and blocked steps are still open.
bool IsOpenStep(const TaskStepStatus& status);

struct TaskStep {
  std::string id;
  std::string description;
  TaskStepStatus status;

  bool operator==(const TaskStep&) const = default;
};

struct TaskPlan {
  std::vector<TaskStep> steps;

  bool operator==(const TaskPlan&) const = default;
};

// One observed effect of a successful tool call.
struct TaskEffect {
  std::string tool;
  ToolEffectClass effect;  // the tool's effect class, or "process_transition"
  std::string resource;    // the file the call named, or the process id
  std::string summary;
  Time occurred_at = base::ZeroTime();
  std::optional<ProcessStateTransition> process;  // only for process effects

  bool operator==(const TaskEffect&) const = default;
};

// One successful run of a build or test command.
struct ValidationEvidence {
  std::string command;
  ValidationStatus status;
  std::string summary;
  uint64_t cycle_no = 0;
  Time created_at = base::ZeroTime();

  bool operator==(const ValidationEvidence&) const = default;
};

// A normalised failure; equal values mean the same error recurred.
struct ErrorFingerprint {
  std::string value;  // 32 lower-case hex digits
  std::string tool;
  std::string error_class;  // JSON "class"
  std::string summary;
  std::string resource;
  std::string operation;
  int64_t count = 0;
  Time last_seen_at = base::ZeroTime();

  bool operator==(const ErrorFingerprint&) const = default;
};

struct TaskEvidence {
  uint64_t last_meaningful_cycle = 0;
  uint64_t last_progress_revision = 0;
  std::vector<std::string> changed_files;  // each once, in first-seen order
  std::vector<ValidationEvidence> validation_results;
  std::vector<ErrorFingerprint> error_fingerprints;
  std::vector<TaskEffect> successful_effects;
  Time last_tool_activity = base::ZeroTime();
  std::string stop_reason;  // reported by the evaluator in place of its own wording

  bool operator==(const TaskEvidence&) const = default;
};

struct TaskState {
  TaskID id;
  std::string goal;
  TaskStatus status;
  uint64_t revision = 0;
  TaskPlan plan;
  TaskProgress progress;  // only current, problems and updated_at are used here
  TaskEvidence evidence;

  TaskState Clone() const { return *this; }
  bool operator==(const TaskState&) const = default;
};

// Payload of the "update_progress" command.
struct TaskStateUpdate {
  std::string goal;
  TaskStatus status;
  std::vector<TaskStep> steps;
  std::string current;
  std::vector<std::string> problems;

  bool operator==(const TaskStateUpdate&) const = default;
};

// What one cycle adds to the evidence.
struct TaskEvidenceUpdate {
  std::vector<TaskEffect> effects;
  std::vector<ValidationEvidence> validations;
  std::vector<ErrorFingerprint> error_fingerprints;
  uint64_t cycle_no = 0;
  uint64_t progress_revision = 0;
  bool meaningful_progress = false;
  bool had_tool_activity = false;
  std::vector<std::string> changed_files;

  bool operator==(const TaskEvidenceUpdate&) const = default;
};

// A running task (revision 1) whose plan lists the note's completed items, then its pending
// ones, as steps "legacy-1", "legacy-2", ...; the pending item equal to the current one is
// active.
TaskState TaskStateFromLegacyProgress(const TaskProgress& progress);
// The flat note of a task state: completed and skipped steps as completed, open steps as
// pending, in plan order.
TaskProgress LegacyProgress(const TaskState& state);

void to_json(nlohmann::json& j, const TaskStep& v);
void from_json(const nlohmann::json& j, TaskStep& v);
void to_json(nlohmann::json& j, const TaskPlan& v);
void from_json(const nlohmann::json& j, TaskPlan& v);
void to_json(nlohmann::json& j, const TaskEffect& v);
void from_json(const nlohmann::json& j, TaskEffect& v);
void to_json(nlohmann::json& j, const ValidationEvidence& v);
void from_json(const nlohmann::json& j, ValidationEvidence& v);
void to_json(nlohmann::json& j, const ErrorFingerprint& v);
void from_json(const nlohmann::json& j, ErrorFingerprint& v);
void to_json(nlohmann::json& j, const TaskEvidence& v);
void from_json(const nlohmann::json& j, TaskEvidence& v);
void to_json(nlohmann::json& j, const TaskState& v);
void from_json(const nlohmann::json& j, TaskState& v);
void to_json(nlohmann::json& j, const TaskStateUpdate& v);
void from_json(const nlohmann::json& j, TaskStateUpdate& v);
void to_json(nlohmann::json& j, const TaskEvidenceUpdate& v);
void from_json(const nlohmann::json& j, TaskEvidenceUpdate& v);

}  // namespace oru::foundation::standard
