#include "foundation/standard/subagent.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

bool Valid(const PermissionMode& mode) {
  return mode.Empty() || mode == kPermissionModeInherit || mode == kPermissionModeFullAccess ||
         mode == kPermissionModeAutoApprove || mode == kPermissionModeRequestApproval;
}

bool Valid(const IsolationMode& mode) {
  return mode.Empty() || mode == kIsolationNone || mode == kIsolationWorktree ||
         mode == kIsolationTeammate || mode == kIsolationRemote;
}

bool IsComplete(const SubagentStopReason& reason) { return reason == kSubagentStopCompleted; }

bool SubagentScope::Admits(std::string_view tool) const {
  auto contains = [tool](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), tool) != list.end();
  };
  if (contains(tools.deny)) return false;
  return tools.allow.empty() || contains(tools.allow);
}

bool SubagentScope::HasFrozenRequest() const {
  return !frozen_system.empty() || !frozen_tools.empty() || frozen_model.has_value();
}

int64_t SubagentScope::FrozenToolsBytes() const {
  int64_t total = 0;
  for (const auto& t : frozen_tools) {
    total +=
        static_cast<int64_t>(t.name.size() + t.description.size() + t.parameters.Bytes().size()) +
        64;
  }
  return total;
}

bool Admits(const SubagentScope* scope, std::string_view tool) {
  return scope == nullptr || scope->Admits(tool);
}

bool ScopeEmpty(const SubagentScope* scope) { return scope == nullptr || scope->Empty(); }

SubagentStatus SubagentStatusFor(std::string_view turn_status) {
  for (const auto* status :
       {&kSubagentFailed, &kSubagentPaused, &kSubagentAborted, &kSubagentRunning}) {
    if (status->String() == turn_status) return *status;
  }
  return kSubagentIdle;
}

std::string TodoIDFor(std::string_view content) {
  return "t" + base::Sha256Hex(base::utf8::TrimSpace(content)).substr(0, 8);
}

std::vector<TodoItem> WithTodoIDs(const std::vector<TodoItem>& items) {
  std::vector<TodoItem> out = items;
  for (auto& item : out) item.id = TodoIDFor(item.content);
  return out;
}

std::optional<size_t> FindTodo(const std::vector<TodoItem>& items, std::string_view id) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) return i;
  }
  return std::nullopt;
}

std::pair<int64_t, int64_t> CountTodos(const std::vector<TodoItem>& items) {
  int64_t done = 0, total = 0;
  for (const auto& item : items) {
    if (item.status == kTodoCompleted) {
      ++done;
      ++total;
    } else if (item.status == kTodoPending || item.status == kTodoInProgress) {
      ++total;
    }
  }
  return {done, total};
}

std::vector<TodoStatus> TodoStatuses() { return {kTodoPending, kTodoInProgress, kTodoCompleted}; }

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;
using jsonutil::TimeText;

namespace {
using jsonutil::PutStr;
}  // namespace

void to_json(Json& j, const ToolScope& v) {
  j = Json::object();
  if (!v.allow.empty()) j["allow"] = v.allow;
  if (!v.deny.empty()) j["deny"] = v.deny;
}

void from_json(const Json& j, ToolScope& v) {
  jsonutil::RequireObject(j, "ToolScope");
  Get(j, "allow", v.allow);
  Get(j, "deny", v.deny);
}

void to_json(Json& j, const SubagentIsolation& v) {
  j = Json::object();
  if (!v.mode.Empty()) j["mode"] = v.mode;
  PutStr(j, "worktree_path", v.worktree_path);
  PutStr(j, "worktree_branch", v.worktree_branch);
  PutStr(j, "base_commit", v.base_commit);
  PutStr(j, "parent_root", v.parent_root);
  PutStr(j, "remote_target", v.remote_target);
  PutStr(j, "remote_peer", v.remote_peer);
  PutStr(j, "remote_task_id", v.remote_task_id);
}

void from_json(const Json& j, SubagentIsolation& v) {
  jsonutil::RequireObject(j, "SubagentIsolation");
  Get(j, "mode", v.mode);
  Get(j, "worktree_path", v.worktree_path);
  Get(j, "worktree_branch", v.worktree_branch);
  Get(j, "base_commit", v.base_commit);
  Get(j, "parent_root", v.parent_root);
  Get(j, "remote_target", v.remote_target);
  Get(j, "remote_peer", v.remote_peer);
  Get(j, "remote_task_id", v.remote_task_id);
}

void to_json(Json& j, const SubagentScope& v) {
  j = Json{{"tools", v.tools}};
  PutStr(j, "persona", v.persona);
  PutStr(j, "agent_type", v.agent_type);
  if (v.forked) j["forked"] = true;
  if (!v.frozen_system.empty()) j["frozen_system"] = v.frozen_system;
  if (!v.frozen_tools.empty()) j["frozen_tools"] = v.frozen_tools;
  if (v.frozen_model) j["frozen_model"] = *v.frozen_model;
  if (!v.cache_session_id.Empty()) j["cache_session_id"] = v.cache_session_id;
  if (v.reasoning_effort) j["reasoning_effort"] = *v.reasoning_effort;
  if (!v.permission_mode.Empty()) j["permission_mode"] = v.permission_mode;
  if (v.policy_override) j["policy_override"] = *v.policy_override;
  if (!v.allowed_tools.empty()) j["allowed_tools"] = v.allowed_tools;
  if (v.avoid_prompts) j["avoid_prompts"] = true;
  if (v.isolation) j["isolation"] = *v.isolation;
  if (v.keep_alive) j["keep_alive"] = true;
}

void from_json(const Json& j, SubagentScope& v) {
  jsonutil::RequireObject(j, "SubagentScope");
  Get(j, "tools", v.tools);
  Get(j, "persona", v.persona);
  Get(j, "agent_type", v.agent_type);
  Get(j, "forked", v.forked);
  Get(j, "frozen_system", v.frozen_system);
  Get(j, "frozen_tools", v.frozen_tools);
  Get(j, "frozen_model", v.frozen_model);
  Get(j, "cache_session_id", v.cache_session_id);
  Get(j, "reasoning_effort", v.reasoning_effort);
  Get(j, "permission_mode", v.permission_mode);
  Get(j, "policy_override", v.policy_override);
  Get(j, "allowed_tools", v.allowed_tools);
  Get(j, "avoid_prompts", v.avoid_prompts);
  Get(j, "isolation", v.isolation);
  Get(j, "keep_alive", v.keep_alive);
}

void to_json(Json& j, const SubagentRemote& v) {
  j = Json{{"parent", v.parent}};
  PutStr(j, "peer", v.peer);
  PutStr(j, "endpoint", v.endpoint);
  PutStr(j, "task_id", v.task_id);
  PutStr(j, "state", v.state);
  if (v.json_result) j["json_result"] = true;
  j["started"] = TimeText(v.started);
}

void from_json(const Json& j, SubagentRemote& v) {
  jsonutil::RequireObject(j, "SubagentRemote");
  Get(j, "parent", v.parent);
  Get(j, "peer", v.peer);
  Get(j, "endpoint", v.endpoint);
  Get(j, "task_id", v.task_id);
  Get(j, "state", v.state);
  Get(j, "json_result", v.json_result);
  GetTime(j, "started", v.started);
}

void to_json(Json& j, const SubagentStarted& v) {
  j = Json{{"child", v.child}};
  PutStr(j, "title", v.title);
  if (v.depth != 0) j["depth"] = v.depth;
  j["started_at"] = TimeText(v.started_at);
}

void from_json(const Json& j, SubagentStarted& v) {
  jsonutil::RequireObject(j, "SubagentStarted");
  Get(j, "child", v.child);
  Get(j, "title", v.title);
  Get(j, "depth", v.depth);
  GetTime(j, "started_at", v.started_at);
}

void to_json(Json& j, const SubagentSettled& v) {
  j = Json{{"child", v.child}, {"stop_reason", v.stop_reason}};
  PutStr(j, "title", v.title);
  j["settled_at"] = TimeText(v.settled_at);
}

void from_json(const Json& j, SubagentSettled& v) {
  jsonutil::RequireObject(j, "SubagentSettled");
  Get(j, "child", v.child);
  Get(j, "stop_reason", v.stop_reason);
  Get(j, "title", v.title);
  GetTime(j, "settled_at", v.settled_at);
}

void to_json(Json& j, const SubagentView& v) {
  j = Json{{"session_id", v.session_id}};
  PutStr(j, "title", v.title);
  j["status"] = v.status;
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  PutStr(j, "updated_at", v.updated_at);
  PutStr(j, "task", v.task);
  PutStr(j, "current_tool", v.current_tool);
  PutStr(j, "model", v.model);
  if (v.todos_done != 0) j["todos_done"] = v.todos_done;
  if (v.todos_total != 0) j["todos_total"] = v.todos_total;
  if (v.changed_files != 0) j["changed_files"] = v.changed_files;
  if (v.jobs_running != 0) j["jobs_running"] = v.jobs_running;
  if (v.tokens_used != 0) j["tokens_used"] = v.tokens_used;
  PutStr(j, "error", v.error);
  PutStr(j, "started_at", v.started_at);
}

void from_json(const Json& j, SubagentView& v) {
  jsonutil::RequireObject(j, "SubagentView");
  Get(j, "session_id", v.session_id);
  Get(j, "title", v.title);
  Get(j, "status", v.status);
  Get(j, "turn_id", v.turn_id);
  Get(j, "updated_at", v.updated_at);
  Get(j, "task", v.task);
  Get(j, "current_tool", v.current_tool);
  Get(j, "model", v.model);
  Get(j, "todos_done", v.todos_done);
  Get(j, "todos_total", v.todos_total);
  Get(j, "changed_files", v.changed_files);
  Get(j, "jobs_running", v.jobs_running);
  Get(j, "tokens_used", v.tokens_used);
  Get(j, "error", v.error);
  Get(j, "started_at", v.started_at);
}

void to_json(Json& j, const TodoItem& v) {
  j = Json{{"id", v.id}, {"content", v.content}, {"status", v.status}};
  PutStr(j, "active_form", v.active_form);
}

void from_json(const Json& j, TodoItem& v) {
  jsonutil::RequireObject(j, "TodoItem");
  Get(j, "id", v.id);
  Get(j, "content", v.content);
  Get(j, "status", v.status);
  Get(j, "active_form", v.active_form);
}

}  // namespace oru::foundation::standard
