// Subagents (child sessions an agent delegates to) with their limits and views, and the todo
// list the agent keeps for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

// Empty means the default.
using PermissionMode = TypedString<struct PermissionModeTag>;
inline constexpr PermissionMode::Literal kPermissionModeInherit{"inherit"};
inline constexpr PermissionMode::Literal kPermissionModeFullAccess{"full-access"};
inline constexpr PermissionMode::Literal kPermissionModeAutoApprove{"auto-approve"};
inline constexpr PermissionMode::Literal kPermissionModeRequestApproval{"request-approval"};

using IsolationMode = TypedString<struct IsolationModeTag>;
inline constexpr IsolationMode::Literal kIsolationNone{"none"};
inline constexpr IsolationMode::Literal kIsolationWorktree{"worktree"};
inline constexpr IsolationMode::Literal kIsolationTeammate{"teammate"};
inline constexpr IsolationMode::Literal kIsolationRemote{"remote"};

// How a child's run ended.
using SubagentStopReason = TypedString<struct SubagentStopReasonTag>;
inline constexpr SubagentStopReason::Literal kSubagentStopCompleted{"completed"};

using SubagentStatus = TypedString<struct SubagentStatusTag>;
inline constexpr SubagentStatus::Literal kSubagentRunning{"running"};
inline constexpr SubagentStatus::Literal kSubagentPaused{"paused"};
inline constexpr SubagentStatus::Literal kSubagentFailed{"failed"};
inline constexpr SubagentStatus::Literal kSubagentAborted{"aborted"};
inline constexpr SubagentStatus::Literal kSubagentIdle{"idle"};
inline constexpr SubagentStatus::Literal kSubagentUnreadable{"unreadable"};

using TodoStatus = TypedString<struct TodoStatusTag>;
inline constexpr TodoStatus::Literal kTodoPending{"pending"};
inline constexpr TodoStatus::Literal kTodoInProgress{"in_progress"};
inline constexpr TodoStatus::Literal kTodoCompleted{"completed"};

// Valid values include the empty text.
bool Valid(const PermissionMode& mode);
bool Valid(const IsolationMode& mode);
// True only for "completed".
bool IsComplete(const SubagentStopReason& reason);

struct ToolScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool operator==(const ToolScope&) const = default;
};

struct SubagentIsolation {
  IsolationMode mode;
  std::string worktree_path;
  std::string worktree_branch;
  std::string base_commit;
  std::string parent_root;
  std::string remote_target;
  std::string remote_peer;
  std::string remote_task_id;

  SubagentIsolation Clone() const { return *this; }
  bool operator==(const SubagentIsolation&) const = default;
};

// The limits a child session runs under.
struct SubagentScope {
  ToolScope tools;
  std::string persona;
  std::string agent_type;
  bool forked = false;
  std::vector<Content> frozen_system;
  std::vector<ToolDefinition> frozen_tools;
  std::optional<ModelSnapshot> frozen_model;
  SessionID cache_session_id;
  std::optional<ReasoningEffort> reasoning_effort;
  PermissionMode permission_mode;
  std::optional<ExecutionPolicySnapshot> policy_override;
  std::vector<std::string> allowed_tools;
  bool avoid_prompts = false;
  std::optional<SubagentIsolation> isolation;
  bool keep_alive = false;

  // Whether the child may use the tool, by exact name: deny wins, then an empty allow list
  // admits everything.
  bool Admits(std::string_view tool) const;
  bool Empty() const { return tools.allow.empty() && tools.deny.empty() && persona.empty(); }
  bool HasFrozenRequest() const;
  // Estimated request bytes of the frozen tools: name, description and schema plus 64 each.
  int64_t FrozenToolsBytes() const;
  SubagentScope Clone() const { return *this; }
  bool operator==(const SubagentScope&) const = default;
};

// For an absent scope: every tool admitted, empty.
bool Admits(const SubagentScope* scope, std::string_view tool);
bool ScopeEmpty(const SubagentScope* scope);

struct SubagentRemote {
  SessionID parent;
  std::string peer;
  std::string endpoint;
  std::string task_id;
  std::string state;
  bool json_result = false;
  Time started = base::ZeroTime();

  bool operator==(const SubagentRemote&) const = default;
};

struct SubagentStarted {
  SessionID child;
  std::string title;
  int64_t depth = 0;
  Time started_at = base::ZeroTime();

  bool operator==(const SubagentStarted&) const = default;
};

struct SubagentSettled {
  SessionID child;
  SubagentStopReason stop_reason;
  std::string title;
  Time settled_at = base::ZeroTime();

  bool operator==(const SubagentSettled&) const = default;
};

// One row of the query service's subagent list.
struct SubagentView {
  SessionID session_id;
  std::string title;
  SubagentStatus status;
  TurnID turn_id;
  std::string updated_at;
  std::string task;
  std::string current_tool;
  std::string model;
  int64_t todos_done = 0;
  int64_t todos_total = 0;
  int64_t changed_files = 0;
  int64_t jobs_running = 0;
  int64_t tokens_used = 0;
  std::string error;
  std::string started_at;  // RFC 3339 with nanoseconds

  bool operator==(const SubagentView&) const = default;
};

// "failed", "paused", "aborted" and "running" follow the turn status; anything else is "idle".
SubagentStatus SubagentStatusFor(std::string_view turn_status);

struct TodoItem {
  std::string id;
  std::string content;
  TodoStatus status;
  std::string active_form;  // present-tense wording while in progress

  bool operator==(const TodoItem&) const = default;
};

// "t" and the first 8 hex digits of the SHA-256 of the trimmed content.
std::string TodoIDFor(std::string_view content);
std::vector<TodoItem> WithTodoIDs(const std::vector<TodoItem>& items);
// The position of the item with exactly that id.
std::optional<size_t> FindTodo(const std::vector<TodoItem>& items, std::string_view id);
// (done, total); items of unknown status count in neither.
std::pair<int64_t, int64_t> CountTodos(const std::vector<TodoItem>& items);
std::vector<TodoStatus> TodoStatuses();

void to_json(nlohmann::json& j, const ToolScope& v);
void from_json(const nlohmann::json& j, ToolScope& v);
void to_json(nlohmann::json& j, const SubagentIsolation& v);
void from_json(const nlohmann::json& j, SubagentIsolation& v);
void to_json(nlohmann::json& j, const SubagentScope& v);
void from_json(const nlohmann::json& j, SubagentScope& v);
void to_json(nlohmann::json& j, const SubagentRemote& v);
void from_json(const nlohmann::json& j, SubagentRemote& v);
void to_json(nlohmann::json& j, const SubagentStarted& v);
void from_json(const nlohmann::json& j, SubagentStarted& v);
void to_json(nlohmann::json& j, const SubagentSettled& v);
void from_json(const nlohmann::json& j, SubagentSettled& v);
void to_json(nlohmann::json& j, const SubagentView& v);
void from_json(const nlohmann::json& j, SubagentView& v);
void to_json(nlohmann::json& j, const TodoItem& v);
void from_json(const nlohmann::json& j, TodoItem& v);

}  // namespace oru::foundation::standard
