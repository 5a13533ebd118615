#include "foundation/standard/compaction.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

using jsonutil::PutList;

}  // namespace

void to_json(nlohmann::json& j, const LoadedSkillRef& v) {
  j = nlohmann::json{{"id", v.id}, {"revision", v.revision}, {"content_hash", v.content_hash}};
}

void from_json(const nlohmann::json& j, LoadedSkillRef& v) {
  using namespace jsonutil;
  RequireObject(j, "loaded skill");
  Get(j, "id", v.id);
  Get(j, "revision", v.revision);
  Get(j, "content_hash", v.content_hash);
}

void to_json(nlohmann::json& j, const CompactedState& v) {
  j = nlohmann::json::object();
  PutList(j, "objective", v.objective);
  PutList(j, "constraints", v.constraints);
  PutList(j, "decisions", v.decisions);
  PutList(j, "completed", v.completed);
  PutList(j, "current_state", v.current_state);
  PutList(j, "modified_files", v.modified_files);
  PutList(j, "important_results", v.important_results);
  PutList(j, "open_tasks", v.open_tasks);
  PutList(j, "errors", v.errors);
  PutList(j, "memory_refs", v.memory_refs);
  PutList(j, "loaded_skills", v.loaded_skills);
  PutList(j, "important_ids", v.important_ids);
  if (!v.narrative_summary.empty()) j["narrative_summary"] = v.narrative_summary;
}

void from_json(const nlohmann::json& j, CompactedState& v) {
  using namespace jsonutil;
  RequireObject(j, "compacted state");
  Get(j, "objective", v.objective);
  Get(j, "constraints", v.constraints);
  Get(j, "decisions", v.decisions);
  Get(j, "completed", v.completed);
  Get(j, "current_state", v.current_state);
  Get(j, "modified_files", v.modified_files);
  Get(j, "important_results", v.important_results);
  Get(j, "open_tasks", v.open_tasks);
  Get(j, "errors", v.errors);
  Get(j, "memory_refs", v.memory_refs);
  Get(j, "loaded_skills", v.loaded_skills);
  Get(j, "important_ids", v.important_ids);
  Get(j, "narrative_summary", v.narrative_summary);
}

void to_json(nlohmann::json& j, const Compaction& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"id", v.id},
                     {"session_id", v.session_id},
                     {"branch_id", v.branch_id},
                     {"from", v.from},
                     {"through", v.through}};
  PutList(j, "keep", v.keep);
  j["summary"] = v.summary;
  j["state"] = v.state;
  j["token_before"] = v.token_before;
  j["token_after"] = v.token_after;
  if (!v.model.empty()) j["model"] = v.model;
  if (!v.mode.empty()) j["mode"] = v.mode;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (v.usage) j["usage"] = *v.usage;
  j["created_at"] = TimeText(v.created_at);
}

void from_json(const nlohmann::json& j, Compaction& v) {
  using namespace jsonutil;
  RequireObject(j, "compaction");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "branch_id", v.branch_id);
  Get(j, "from", v.from);
  Get(j, "through", v.through);
  Get(j, "keep", v.keep);
  Get(j, "summary", v.summary);
  Get(j, "state", v.state);
  Get(j, "token_before", v.token_before);
  Get(j, "token_after", v.token_after);
  Get(j, "model", v.model);
  Get(j, "mode", v.mode);
  Get(j, "reason", v.reason);
  Get(j, "usage", v.usage);
  GetTime(j, "created_at", v.created_at);
}

void to_json(nlohmann::json& j, const CompactionProgress& v) {
  j = nlohmann::json{{"stage", v.stage}, {"percent", v.percent}};
  if (v.token_before != 0) j["token_before"] = v.token_before;
  if (v.summary_tokens != 0) j["summary_tokens"] = v.summary_tokens;
  if (v.summary_budget != 0) j["summary_budget"] = v.summary_budget;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (!v.model.empty()) j["model"] = v.model;
  if (v.elapsed_ms != 0) j["elapsed_ms"] = v.elapsed_ms;
}

void from_json(const nlohmann::json& j, CompactionProgress& v) {
  using namespace jsonutil;
  RequireObject(j, "compaction progress");
  Get(j, "stage", v.stage);
  Get(j, "percent", v.percent);
  Get(j, "token_before", v.token_before);
  Get(j, "summary_tokens", v.summary_tokens);
  Get(j, "summary_budget", v.summary_budget);
  Get(j, "reason", v.reason);
  Get(j, "model", v.model);
  Get(j, "elapsed_ms", v.elapsed_ms);
}

void to_json(nlohmann::json& j, const TaskProgress& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"current", v.current}};
  PutList(j, "problems", v.problems);
  j["updated_at"] = TimeText(v.updated_at);
  if (!v.goal.empty()) j["goal"] = v.goal;
  PutList(j, "completed", v.completed);
  PutList(j, "pending", v.pending);
}

void from_json(const nlohmann::json& j, TaskProgress& v) {
  using namespace jsonutil;
  RequireObject(j, "task progress");
  Get(j, "current", v.current);
  Get(j, "problems", v.problems);
  GetTime(j, "updated_at", v.updated_at);
  Get(j, "goal", v.goal);
  Get(j, "completed", v.completed);
  Get(j, "pending", v.pending);
}

void to_json(nlohmann::json& j, const ContextCheckpoint& v) {
  j = nlohmann::json{{"summary", v.summary},
                     {"through_node", v.through_node},
                     {"created_at", jsonutil::TimeText(v.created_at)}};
}

void from_json(const nlohmann::json& j, ContextCheckpoint& v) {
  using namespace jsonutil;
  RequireObject(j, "context checkpoint");
  Get(j, "summary", v.summary);
  Get(j, "through_node", v.through_node);
  GetTime(j, "created_at", v.created_at);
}

}  // namespace oru::foundation::standard
