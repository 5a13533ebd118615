#include "foundation/standard/task_state.h"

#include <fmt/format.h>

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

using jsonutil::PutList;
using jsonutil::PutTimeUnlessZero;

}  // namespace

bool IsKnownTaskStatus(const TaskStatus& status) {
  for (const auto* s :
       {&kTaskPending, &kTaskRunning, &kTaskWaitingUser, &kTaskBlocked, &kTaskStalled,
        &kTaskCompleted, &kTaskFailed, &kTaskPaused, &kTaskAborted, &kTaskResourceLimit}) {
    if (status == *s) return true;
  }
  return false;
}

bool IsOpenStep(const TaskStepStatus& status) {
  return status == kStepPending || status == kStepActive || status == kStepBlocked;
}

TaskState TaskStateFromLegacyProgress(const TaskProgress& progress) {
  TaskState state;
  state.goal = progress.goal;
  state.status = kTaskRunning;
  state.revision = 1;
  size_t n = 0;
  for (const auto& item : progress.completed) {
    state.plan.steps.push_back(TaskStep{
        .id = fmt::format("legacy-{}", ++n), .description = item, .status = kStepCompleted});
  }
  for (const auto& item : progress.pending) {
    state.plan.steps.push_back(
        TaskStep{.id = fmt::format("legacy-{}", ++n),
                 .description = item,
                 .status = item == progress.current ? kStepActive : kStepPending});
  }
  state.progress.current = progress.current;
  state.progress.problems = progress.problems;
  state.progress.updated_at = progress.updated_at;
  return state;
}

TaskProgress LegacyProgress(const TaskState& state) {
  TaskProgress note;
  note.current = state.progress.current;
  note.problems = state.progress.problems;
  note.updated_at = state.progress.updated_at;
  note.goal = state.goal;
  for (const auto& step : state.plan.steps) {
    if (step.status == kStepCompleted || step.status == kStepSkipped) {
      note.completed.push_back(step.description);
    } else if (IsOpenStep(step.status)) {
      note.pending.push_back(step.description);
    }
  }
  return note;
}

void to_json(nlohmann::json& j, const TaskStep& v) {
  j = nlohmann::json{{"id", v.id}, {"description", v.description}, {"status", v.status}};
}

void from_json(const nlohmann::json& j, TaskStep& v) {
  using namespace jsonutil;
  RequireObject(j, "task step");
  Get(j, "id", v.id);
  Get(j, "description", v.description);
  Get(j, "status", v.status);
}

void to_json(nlohmann::json& j, const TaskPlan& v) {
  j = nlohmann::json::object();
  PutList(j, "steps", v.steps);
}

void from_json(const nlohmann::json& j, TaskPlan& v) {
  jsonutil::RequireObject(j, "task plan");
  jsonutil::Get(j, "steps", v.steps);
}

void to_json(nlohmann::json& j, const TaskEffect& v) {
  j = nlohmann::json{{"tool", v.tool}, {"effect", v.effect}};
  if (!v.resource.empty()) j["resource"] = v.resource;
  if (!v.summary.empty()) j["summary"] = v.summary;
  j["occurred_at"] = jsonutil::TimeText(v.occurred_at);
  if (v.process) j["process"] = *v.process;
}

void from_json(const nlohmann::json& j, TaskEffect& v) {
  using namespace jsonutil;
  RequireObject(j, "task effect");
  Get(j, "tool", v.tool);
  Get(j, "effect", v.effect);
  Get(j, "resource", v.resource);
  Get(j, "summary", v.summary);
  GetTime(j, "occurred_at", v.occurred_at);
  Get(j, "process", v.process);
}

void to_json(nlohmann::json& j, const ValidationEvidence& v) {
  j = nlohmann::json::object();
  if (!v.command.empty()) j["command"] = v.command;
  j["status"] = v.status;
  if (!v.summary.empty()) j["summary"] = v.summary;
  if (v.cycle_no != 0) j["cycle_no"] = v.cycle_no;
  j["created_at"] = jsonutil::TimeText(v.created_at);
}

void from_json(const nlohmann::json& j, ValidationEvidence& v) {
  using namespace jsonutil;
  RequireObject(j, "validation evidence");
  Get(j, "command", v.command);
  Get(j, "status", v.status);
  Get(j, "summary", v.summary);
  Get(j, "cycle_no", v.cycle_no);
  GetTime(j, "created_at", v.created_at);
}

void to_json(nlohmann::json& j, const ErrorFingerprint& v) {
  j = nlohmann::json{{"value", v.value}};
  if (!v.tool.empty()) j["tool"] = v.tool;
  if (!v.error_class.empty()) j["class"] = v.error_class;
  if (!v.summary.empty()) j["summary"] = v.summary;
  if (!v.resource.empty()) j["resource"] = v.resource;
  if (!v.operation.empty()) j["operation"] = v.operation;
  j["count"] = v.count;
  j["last_seen_at"] = jsonutil::TimeText(v.last_seen_at);
}

void from_json(const nlohmann::json& j, ErrorFingerprint& v) {
  using namespace jsonutil;
  RequireObject(j, "error fingerprint");
  Get(j, "value", v.value);
  Get(j, "tool", v.tool);
  Get(j, "class", v.error_class);
  Get(j, "summary", v.summary);
  Get(j, "resource", v.resource);
  Get(j, "operation", v.operation);
  Get(j, "count", v.count);
  GetTime(j, "last_seen_at", v.last_seen_at);
}

void to_json(nlohmann::json& j, const TaskEvidence& v) {
  j = nlohmann::json::object();
  if (v.last_meaningful_cycle != 0) j["last_meaningful_cycle"] = v.last_meaningful_cycle;
  if (v.last_progress_revision != 0) j["last_progress_revision"] = v.last_progress_revision;
  PutList(j, "changed_files", v.changed_files);
  PutList(j, "validation_results", v.validation_results);
  PutList(j, "error_fingerprints", v.error_fingerprints);
  PutList(j, "successful_effects", v.successful_effects);
  PutTimeUnlessZero(j, "last_tool_activity", v.last_tool_activity);
  if (!v.stop_reason.empty()) j["stop_reason"] = v.stop_reason;
}

void from_json(const nlohmann::json& j, TaskEvidence& v) {
  using namespace jsonutil;
  RequireObject(j, "task evidence");
  Get(j, "last_meaningful_cycle", v.last_meaningful_cycle);
  Get(j, "last_progress_revision", v.last_progress_revision);
  Get(j, "changed_files", v.changed_files);
  Get(j, "validation_results", v.validation_results);
  Get(j, "error_fingerprints", v.error_fingerprints);
  Get(j, "successful_effects", v.successful_effects);
  GetTime(j, "last_tool_activity", v.last_tool_activity);
  Get(j, "stop_reason", v.stop_reason);
}

void to_json(nlohmann::json& j, const TaskState& v) {
  j = nlohmann::json::object();
  if (!v.id.Empty()) j["id"] = v.id;
  j["goal"] = v.goal;
  j["status"] = v.status;
  j["revision"] = v.revision;
  j["plan"] = v.plan;
  j["progress"] = v.progress;
  j["evidence"] = v.evidence;
}

void from_json(const nlohmann::json& j, TaskState& v) {
  using namespace jsonutil;
  RequireObject(j, "task state");
  Get(j, "id", v.id);
  Get(j, "goal", v.goal);
  Get(j, "status", v.status);
  Get(j, "revision", v.revision);
  Get(j, "plan", v.plan);
  Get(j, "progress", v.progress);
  Get(j, "evidence", v.evidence);
}

void to_json(nlohmann::json& j, const TaskStateUpdate& v) {
  j = nlohmann::json{{"goal", v.goal}};
  if (!v.status.Empty()) j["status"] = v.status;
  PutList(j, "steps", v.steps);
  if (!v.current.empty()) j["current"] = v.current;
  PutList(j, "problems", v.problems);
}

void from_json(const nlohmann::json& j, TaskStateUpdate& v) {
  using namespace jsonutil;
  RequireObject(j, "task state update");
  Get(j, "goal", v.goal);
  Get(j, "status", v.status);
  Get(j, "steps", v.steps);
  Get(j, "current", v.current);
  Get(j, "problems", v.problems);
}

void to_json(nlohmann::json& j, const TaskEvidenceUpdate& v) {
  j = nlohmann::json::object();
  PutList(j, "effects", v.effects);
  PutList(j, "validations", v.validations);
  PutList(j, "error_fingerprints", v.error_fingerprints);
  j["cycle_no"] = v.cycle_no;
  if (v.progress_revision != 0) j["progress_revision"] = v.progress_revision;
  j["meaningful_progress"] = v.meaningful_progress;
  j["had_tool_activity"] = v.had_tool_activity;
  PutList(j, "changed_files", v.changed_files);
}

void from_json(const nlohmann::json& j, TaskEvidenceUpdate& v) {
  using namespace jsonutil;
  RequireObject(j, "task evidence update");
  Get(j, "effects", v.effects);
  Get(j, "validations", v.validations);
  Get(j, "error_fingerprints", v.error_fingerprints);
  Get(j, "cycle_no", v.cycle_no);
  Get(j, "progress_revision", v.progress_revision);
  Get(j, "meaningful_progress", v.meaningful_progress);
  Get(j, "had_tool_activity", v.had_tool_activity);
  Get(j, "changed_files", v.changed_files);
}

}  // namespace oru::foundation::standard
