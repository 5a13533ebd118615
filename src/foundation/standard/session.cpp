#include "foundation/standard/session.h"

#include <algorithm>

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

using jsonutil::PutList;
using jsonutil::PutTimeUnlessZero;

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

template <typename K, typename V>
nlohmann::json KeyedMap(const std::map<K, V>& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>) {
      out[k] = v;
    } else {
      out[k.String()] = v;
    }
  }
  return out;
}

template <typename K, typename V>
void GetKeyedMap(const nlohmann::json& j, const char* key, std::map<K, V>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) jsonutil::Fail(*it, std::string(key) + " must be an object");
  out.clear();
  for (auto m = it->begin(); m != it->end(); ++m) out[K(m.key())] = m.value().get<V>();
}

// The members SessionState and RuntimeProjection share, with their omission rules.
template <typename T>
void PutTurnFields(nlohmann::json& j, const T& v) {
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  if (!v.turn_status.Empty()) j["turn_status"] = v.turn_status;
  if (!v.pause_reason.Empty()) j["pause_reason"] = v.pause_reason;
  if (!v.original_request.empty()) j["original_request"] = v.original_request;
  if (v.skill_revision != 0) j["skill_revision"] = v.skill_revision;
  PutList(j, "loaded_skills", v.loaded_skills);
  if (!v.cycle_id.Empty()) j["cycle_id"] = v.cycle_id;
  PutTimeUnlessZero(j, "turn_started_at", v.turn_started_at);
  PutOptional(j, "model", v.model);
  PutOptional(j, "progress", v.progress);
  PutOptional(j, "task", v.task);
  PutOptional(j, "goal", v.goal);
  PutList(j, "todos", v.todos);
  PutList(j, "changed_files", v.changed_files);
  PutOptional(j, "subagent_scope", v.subagent_scope);
  PutList(j, "deliverables", v.deliverables);
  PutOptional(j, "usage", v.usage);
  PutOptional(j, "approval", v.approval);
  if (!v.auto_resolved_approval.IsZero()) j["auto_resolved_approval"] = v.auto_resolved_approval;
  PutList(j, "pending_steering", v.pending_steering);
  PutList(j, "pending_followups", v.pending_followups);
  if (!v.tool_executions.IsZero()) j["tool_executions"] = v.tool_executions;
  if (!v.processes.empty()) j["processes"] = KeyedMap(v.processes);
}

template <typename T>
void GetTurnFields(const nlohmann::json& j, T& v) {
  using namespace jsonutil;
  Get(j, "turn_id", v.turn_id);
  Get(j, "turn_status", v.turn_status);
  Get(j, "pause_reason", v.pause_reason);
  Get(j, "original_request", v.original_request);
  Get(j, "skill_revision", v.skill_revision);
  Get(j, "loaded_skills", v.loaded_skills);
  Get(j, "cycle_id", v.cycle_id);
  GetTime(j, "turn_started_at", v.turn_started_at);
  Get(j, "model", v.model);
  Get(j, "progress", v.progress);
  Get(j, "task", v.task);
  Get(j, "goal", v.goal);
  Get(j, "todos", v.todos);
  Get(j, "changed_files", v.changed_files);
  Get(j, "subagent_scope", v.subagent_scope);
  Get(j, "deliverables", v.deliverables);
  Get(j, "usage", v.usage);
  Get(j, "approval", v.approval);
  Get(j, "auto_resolved_approval", v.auto_resolved_approval);
  Get(j, "pending_steering", v.pending_steering);
  Get(j, "pending_followups", v.pending_followups);
  Get(j, "tool_executions", v.tool_executions);
  GetKeyedMap(j, "processes", v.processes);
}

}  // namespace

std::string_view TurnExitReasonForPause(const PauseReason& reason) {
  if (reason == kPauseNeedsUser) return kTurnExitPausedNeedsUser;
  if (reason == kPauseBlocked) return kTurnExitPausedBlocked;
  if (reason == kPauseStalled) return kTurnExitPausedStalled;
  if (reason == kPauseResource) return kTurnExitPausedResource;
  return kTurnExitPaused;
}

bool CompactedAfterLastUsage(const SessionState& state) {
  if (state.compactions.empty()) return false;
  Time newest_compaction = state.compactions.front().created_at;
  for (const auto& c : state.compactions)
    newest_compaction = std::max(newest_compaction, c.created_at);
  std::optional<Time> newest_usage;
  for (const auto& [id, node] : state.nodes) {
    if (!node.usage || !node.message || node.message->role != kRoleAssistant) continue;
    if (!newest_usage || node.created_at > *newest_usage) newest_usage = node.created_at;
  }
  return !newest_usage || newest_compaction > *newest_usage;
}

void to_json(nlohmann::json& j, const SessionOrigin& v) {
  j = nlohmann::json{{"session_id", v.session_id}, {"node_id", v.node_id}};
}

void from_json(const nlohmann::json& j, SessionOrigin& v) {
  using namespace jsonutil;
  RequireObject(j, "session origin");
  Get(j, "session_id", v.session_id);
  Get(j, "node_id", v.node_id);
}

void to_json(nlohmann::json& j, const Session& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"id", v.id}};
  if (!v.title.empty()) j["title"] = v.title;
  PutOptional(j, "origin", v.origin);
  if (!v.parent_session.empty()) j["parent_session"] = v.parent_session;
  if (v.delegation_depth != 0) j["delegation_depth"] = v.delegation_depth;
  j["created_at"] = TimeText(v.created_at);
  j["updated_at"] = TimeText(v.updated_at);
}

void from_json(const nlohmann::json& j, Session& v) {
  using namespace jsonutil;
  RequireObject(j, "session");
  Get(j, "id", v.id);
  Get(j, "title", v.title);
  Get(j, "origin", v.origin);
  Get(j, "parent_session", v.parent_session);
  Get(j, "delegation_depth", v.delegation_depth);
  GetTime(j, "created_at", v.created_at);
  GetTime(j, "updated_at", v.updated_at);
}

void to_json(nlohmann::json& j, const NodeOrigin& v) {
  j = nlohmann::json{{"kind", v.kind}};
  auto put = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  put("schedule_id", v.schedule_id);
  put("run_id", v.run_id);
  put("platform", v.platform);
  put("account_id", v.account_id);
  put("conversation_id", v.conversation_id);
  put("user_id", v.user_id);
  put("message_id", v.message_id);
  if (v.voice) j["voice"] = true;
}

void from_json(const nlohmann::json& j, NodeOrigin& v) {
  using namespace jsonutil;
  RequireObject(j, "node origin");
  Get(j, "kind", v.kind);
  Get(j, "schedule_id", v.schedule_id);
  Get(j, "run_id", v.run_id);
  Get(j, "platform", v.platform);
  Get(j, "account_id", v.account_id);
  Get(j, "conversation_id", v.conversation_id);
  Get(j, "user_id", v.user_id);
  Get(j, "message_id", v.message_id);
  Get(j, "voice", v.voice);
}

void to_json(nlohmann::json& j, const Node& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"id", v.id}};
  if (!v.parent.Empty()) j["parent"] = v.parent;
  j["turn_id"] = v.turn_id;
  if (!v.cycle_id.Empty()) j["cycle_id"] = v.cycle_id;
  j["type"] = v.type;
  PutOptional(j, "message", v.message);
  if (!v.stop_reason.Empty()) j["stop_reason"] = v.stop_reason;
  PutOptional(j, "usage", v.usage);
  PutOptional(j, "origin", v.origin);
  j["created_at"] = TimeText(v.created_at);
}

void from_json(const nlohmann::json& j, Node& v) {
  using namespace jsonutil;
  RequireObject(j, "node");
  Get(j, "id", v.id);
  Get(j, "parent", v.parent);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "type", v.type);
  Get(j, "message", v.message);
  Get(j, "stop_reason", v.stop_reason);
  Get(j, "usage", v.usage);
  Get(j, "origin", v.origin);
  GetTime(j, "created_at", v.created_at);
}

namespace {

bool ReadOrigin(std::string_view value, NodeOrigin& v) {
  using jsonutil::Plain;
  return jsonutil::ReadPlainFields(
      value, {Plain("kind", v.kind), Plain("schedule_id", v.schedule_id), Plain("run_id", v.run_id),
              Plain("platform", v.platform), Plain("account_id", v.account_id),
              Plain("conversation_id", v.conversation_id), Plain("user_id", v.user_id),
              Plain("message_id", v.message_id), Plain("voice", v.voice)});
}

bool ReadNode(std::string_view text, Node& v) {
  using jsonutil::Plain;
  using jsonutil::PlainBy;
  using jsonutil::ReadPlainFrom;
  using jsonutil::ReadPlainHeld;
  return jsonutil::ReadPlainFields(
      text,
      {Plain("id", v.id), Plain("parent", v.parent), Plain("turn_id", v.turn_id),
       Plain("cycle_id", v.cycle_id), Plain("type", v.type),
       PlainBy<
           ReadPlainHeld<ReadPlainFrom<MessageFromStrictObject, Message>, Message, std::optional>>(
           "message", v.message),
       Plain("stop_reason", v.stop_reason),
       PlainBy<ReadPlainHeld<ReadPlainFrom<UsageFromStrictObject, Usage>, Usage, std::optional>>(
           "usage", v.usage),
       PlainBy<ReadPlainHeld<ReadOrigin, NodeOrigin, std::optional>>("origin", v.origin),
       jsonutil::PlainTime("created_at", v.created_at)});
}

bool ReadTurnSnapshot(std::string_view text, TurnSnapshot& v) {
  using jsonutil::Plain;
  return jsonutil::ReadPlainFields(
      text,
      {Plain("turn_id", v.turn_id), Plain("session_id", v.session_id),
       Plain("branch_id", v.branch_id), Plain("project_id", v.project_id),
       Plain("working_directory", v.working_directory), Plain("policy_revision", v.policy_revision),
       Plain("skill_revision", v.skill_revision), jsonutil::PlainTime("created_at", v.created_at),
       Plain("original_request", v.original_request)});
}

}  // namespace

std::optional<Node> NodeFromStrictObject(std::string_view text) {
  return jsonutil::ReadPlainRecord<ReadNode, Node>(text);
}

void to_json(nlohmann::json& j, const SessionTreeNodeView& v) {
  j = nlohmann::json{{"id", v.id}};
  if (!v.parent.Empty()) j["parent"] = v.parent;
  j["turn_id"] = v.turn_id;
  j["type"] = v.type;
  if (!v.summary.empty()) j["summary"] = v.summary;
  j["created_at"] = jsonutil::TimeText(v.created_at);
}

void from_json(const nlohmann::json& j, SessionTreeNodeView& v) {
  using namespace jsonutil;
  RequireObject(j, "session tree node");
  Get(j, "id", v.id);
  Get(j, "parent", v.parent);
  Get(j, "turn_id", v.turn_id);
  Get(j, "type", v.type);
  Get(j, "summary", v.summary);
  GetTime(j, "created_at", v.created_at);
}

void to_json(nlohmann::json& j, const SessionTreeView& v) {
  j = nlohmann::json{{"session_id", v.session_id}, {"nodes", v.nodes}, {"branches", v.branches}};
}

void from_json(const nlohmann::json& j, SessionTreeView& v) {
  using namespace jsonutil;
  RequireObject(j, "session tree");
  Get(j, "session_id", v.session_id);
  Get(j, "nodes", v.nodes);
  Get(j, "branches", v.branches);
}

void to_json(nlohmann::json& j, const TurnSnapshot& v) {
  j = nlohmann::json{
      {"turn_id", v.turn_id}, {"session_id", v.session_id}, {"branch_id", v.branch_id}};
  if (!v.project_id.Empty()) j["project_id"] = v.project_id;
  j["working_directory"] = v.working_directory;
  j["policy_revision"] = v.policy_revision;
  if (v.skill_revision != 0) j["skill_revision"] = v.skill_revision;
  j["created_at"] = jsonutil::TimeText(v.created_at);
  if (!v.original_request.empty()) j["original_request"] = v.original_request;
}

void from_json(const nlohmann::json& j, TurnSnapshot& v) {
  using namespace jsonutil;
  RequireObject(j, "turn snapshot");
  Get(j, "turn_id", v.turn_id);
  Get(j, "session_id", v.session_id);
  Get(j, "branch_id", v.branch_id);
  Get(j, "project_id", v.project_id);
  Get(j, "working_directory", v.working_directory);
  Get(j, "policy_revision", v.policy_revision);
  Get(j, "skill_revision", v.skill_revision);
  GetTime(j, "created_at", v.created_at);
  Get(j, "original_request", v.original_request);
}

std::optional<TurnSnapshot> TurnSnapshotFromStrictObject(std::string_view text) {
  return jsonutil::ReadPlainRecord<ReadTurnSnapshot, TurnSnapshot>(text);
}

void to_json(nlohmann::json& j, const Deliverable& v) {
  j = nlohmann::json{{"path", v.path}};
  if (!v.description.empty()) j["description"] = v.description;
}

void from_json(const nlohmann::json& j, Deliverable& v) {
  using namespace jsonutil;
  RequireObject(j, "deliverable");
  Get(j, "path", v.path);
  Get(j, "description", v.description);
}

void to_json(nlohmann::json& j, const SessionState& v) {
  j = nlohmann::json{
      {"session", v.session}, {"nodes", KeyedMap(v.nodes)}, {"branches", KeyedMap(v.branches)}};
  if (!v.active_branch.Empty()) j["active_branch"] = v.active_branch;
  PutTurnFields(j, v);
  if (!v.compactions.empty()) j["compactions"] = v.compactions;
  j["last_seq"] = v.last_seq;
}

void from_json(const nlohmann::json& j, SessionState& v) {
  using namespace jsonutil;
  RequireObject(j, "session state");
  Get(j, "session", v.session);
  GetKeyedMap(j, "nodes", v.nodes);
  GetKeyedMap(j, "branches", v.branches);
  Get(j, "active_branch", v.active_branch);
  GetTurnFields(j, v);
  Get(j, "compactions", v.compactions);
  Get(j, "last_seq", v.last_seq);
}

void to_json(nlohmann::json& j, const RuntimeProjection& v) {
  j = nlohmann::json{{"session_id", v.session_id}, {"branch_id", v.branch_id}};
  PutTurnFields(j, v);
  PutOptional(j, "cumulative_usage", v.cumulative_usage);
  j["last_durable_seq"] = v.last_durable_seq;
}

void from_json(const nlohmann::json& j, RuntimeProjection& v) {
  using namespace jsonutil;
  RequireObject(j, "runtime projection");
  Get(j, "session_id", v.session_id);
  Get(j, "branch_id", v.branch_id);
  GetTurnFields(j, v);
  Get(j, "cumulative_usage", v.cumulative_usage);
  Get(j, "last_durable_seq", v.last_durable_seq);
}

void to_json(nlohmann::json& j, const TurnCheckpoint& v) {
  j = nlohmann::json{
      {"turn_id", v.turn_id}, {"last_event_seq", v.last_event_seq}, {"status", v.status}};
  if (!v.pause_reason.Empty()) j["pause_reason"] = v.pause_reason;
  j["progress"] = v.progress;
  PutOptional(j, "task", v.task);
  j["context"] = v.context;
  j["updated_at"] = jsonutil::TimeText(v.updated_at);
}

void from_json(const nlohmann::json& j, TurnCheckpoint& v) {
  using namespace jsonutil;
  RequireObject(j, "turn checkpoint");
  Get(j, "turn_id", v.turn_id);
  Get(j, "last_event_seq", v.last_event_seq);
  Get(j, "status", v.status);
  Get(j, "pause_reason", v.pause_reason);
  Get(j, "progress", v.progress);
  Get(j, "task", v.task);
  Get(j, "context", v.context);
  GetTime(j, "updated_at", v.updated_at);
}

void to_json(nlohmann::json& j, const TurnExit& v) {
  j = nlohmann::json{{"reason", v.reason}};
  if (!v.detail.empty()) j["detail"] = v.detail;
  j["cycles"] = v.cycles;
  j["tool_calls"] = v.tool_calls;
  j["working_seconds"] = v.working_seconds;
  j["waiting_seconds"] = v.waiting_seconds;
}

void from_json(const nlohmann::json& j, TurnExit& v) {
  using namespace jsonutil;
  RequireObject(j, "turn exit");
  Get(j, "reason", v.reason);
  Get(j, "detail", v.detail);
  Get(j, "cycles", v.cycles);
  Get(j, "tool_calls", v.tool_calls);
  Get(j, "working_seconds", v.working_seconds);
  Get(j, "waiting_seconds", v.waiting_seconds);
}

}  // namespace oru::foundation::standard
