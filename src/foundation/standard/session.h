// A session kept as a tree of message nodes with named branches: its header, nodes, tree
// views, turn records and the two state records the session store and the query service hand
// out.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/approval.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/subagent.h"
#include "foundation/standard/task_state.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

using NodeType = TypedString<struct NodeTypeTag>;
inline constexpr NodeType::Literal kNodeUserMessage{"user_message"};
inline constexpr NodeType::Literal kNodeAssistantMessage{"assistant_message"};
inline constexpr NodeType::Literal kNodeToolResult{"tool_result"};

// Empty means no turn has run.
using TurnStatus = TypedString<struct TurnStatusTag>;
inline constexpr TurnStatus::Literal kTurnRunning{"running"};
inline constexpr TurnStatus::Literal kTurnPaused{"paused"};
inline constexpr TurnStatus::Literal kTurnCompleted{"completed"};
inline constexpr TurnStatus::Literal kTurnFailed{"failed"};
inline constexpr TurnStatus::Literal kTurnAborted{"aborted"};

using PauseReason = TypedString<struct PauseReasonTag>;
inline constexpr PauseReason::Literal kPauseUser{"user"};
inline constexpr PauseReason::Literal kPauseApproval{"approval"};
inline constexpr PauseReason::Literal kPauseUncertainSideEffect{"uncertain_side_effect"};
inline constexpr PauseReason::Literal kPauseNeedsUser{"needs_user"};
inline constexpr PauseReason::Literal kPauseBlocked{"blocked"};
inline constexpr PauseReason::Literal kPauseStalled{"stalled"};
inline constexpr PauseReason::Literal kPauseResource{"resource"};
inline constexpr PauseReason::Literal kPauseRecovery{"recovery"};

// Node origin kinds.
inline constexpr std::string_view kNodeOriginSchedule = "schedule";
inline constexpr std::string_view kNodeOriginJob = "job";
inline constexpr std::string_view kNodeOriginBot = "bot";

struct SessionOrigin {
  SessionID session_id;
  NodeID node_id;

  bool operator==(const SessionOrigin&) const = default;
};

// The session header; payload of "session_created".
struct Session {
  SessionID id;
  std::string title;
  std::optional<SessionOrigin> origin;  // the session and node it was forked or copied from
  std::string parent_session;           // the delegating session of a subagent
  int64_t delegation_depth = 0;
  Time created_at = base::ZeroTime();
  Time updated_at = base::ZeroTime();

  Session Clone() const { return *this; }
  bool operator==(const Session&) const = default;
};

// Where a user node's input came from.
struct NodeOrigin {
  std::string kind;  // "schedule", "job" or "bot"
  std::string schedule_id;
  std::string run_id;
  std::string platform;
  std::string account_id;
  std::string conversation_id;
  std::string user_id;
  std::string message_id;
  bool voice = false;  // the bot message was a voice message

  bool operator==(const NodeOrigin&) const = default;
};

struct Node {
  NodeID id;
  NodeID parent;  // empty for a root
  TurnID turn_id;
  CycleID cycle_id;
  NodeType type;
  std::optional<Message> message;
  StopReason stop_reason;
  std::optional<Usage> usage;  // of the model call that produced an assistant node
  std::optional<NodeOrigin> origin;
  Time created_at = base::ZeroTime();

  Node Clone() const { return *this; }
  bool operator==(const Node&) const = default;
};

struct SessionTreeNodeView {
  NodeID id;
  NodeID parent;
  TurnID turn_id;
  NodeType type;
  std::string summary;  // short text for tree displays
  Time created_at = base::ZeroTime();

  bool operator==(const SessionTreeNodeView&) const = default;
};

struct SessionTreeView {
  SessionID session_id;
  std::vector<SessionTreeNodeView> nodes;
  std::vector<BranchRef> branches;

  bool operator==(const SessionTreeView&) const = default;
};

// What a turn was started with; payload of "turn_started".
struct TurnSnapshot {
  TurnID turn_id;
  SessionID session_id;
  BranchID branch_id;
  ProjectID project_id;
  std::string working_directory;
  uint64_t policy_revision = 0;
  uint64_t skill_revision = 0;
  Time created_at = base::ZeroTime();
  std::string original_request;

  bool operator==(const TurnSnapshot&) const = default;
};

// A file the agent presented as a result of the turn.
struct Deliverable {
  std::string path;
  std::string description;

  bool operator==(const Deliverable&) const = default;
};

// The state reduced from a session's durable events.
struct SessionState {
  Session session;
  std::map<NodeID, Node> nodes;
  std::map<BranchID, BranchRef> branches;
  BranchID active_branch;
  TurnID turn_id;
  TurnStatus turn_status;
  PauseReason pause_reason;
  std::string original_request;
  uint64_t skill_revision = 0;
  std::vector<LoadedSkillRef> loaded_skills;
  CycleID cycle_id;
  Time turn_started_at = base::ZeroTime();
  std::optional<Model> model;
  std::optional<TaskProgress> progress;
  std::optional<TaskState> task;
  std::optional<Goal> goal;
  std::vector<TodoItem> todos;
  std::vector<std::string> changed_files;
  std::optional<SubagentScope> subagent_scope;
  std::vector<Deliverable> deliverables;
  std::optional<Usage> usage;               // the newest model call's
  std::optional<ApprovalRequest> approval;  // the pending one
  AutoResolvedApproval auto_resolved_approval;
  std::vector<Compaction> compactions;
  std::vector<CommandEnvelope> pending_steering;
  std::vector<CommandEnvelope> pending_followups;
  ToolExecutionProjection tool_executions;
  std::map<std::string, ProcessState> processes;
  uint64_t last_seq = 0;

  bool operator==(const SessionState&) const = default;
};

// What the query service returns for a session; holds copies, never the store's own state.
struct RuntimeProjection {
  SessionID session_id;
  BranchID branch_id;  // the active branch
  TurnID turn_id;
  TurnStatus turn_status;
  Time turn_started_at = base::ZeroTime();
  PauseReason pause_reason;
  std::string original_request;
  uint64_t skill_revision = 0;
  CycleID cycle_id;
  std::optional<Model> model;
  std::optional<TaskProgress> progress;
  std::optional<TaskState> task;
  std::optional<Goal> goal;
  std::vector<TodoItem> todos;
  std::vector<std::string> changed_files;
  std::vector<Deliverable> deliverables;
  std::optional<SubagentScope> subagent_scope;
  std::optional<Usage> usage;
  std::optional<ApprovalRequest> approval;
  AutoResolvedApproval auto_resolved_approval;
  std::vector<CommandEnvelope> pending_steering;
  std::vector<CommandEnvelope> pending_followups;
  ToolExecutionProjection tool_executions;
  std::map<std::string, ProcessState> processes;
  std::vector<LoadedSkillRef> loaded_skills;
  // Every node's and every compaction's usage added up.
  std::optional<Usage> cumulative_usage;
  // A subscriber starting after this sequence number misses nothing.
  uint64_t last_durable_seq = 0;

  bool operator==(const RuntimeProjection&) const = default;
};

// Saved when a turn changes state, to resume it after a restart.
struct TurnCheckpoint {
  TurnID turn_id;
  uint64_t last_event_seq = 0;
  TurnStatus status;
  PauseReason pause_reason;
  TaskProgress progress;
  std::optional<TaskState> task;
  ContextCheckpoint context;
  Time updated_at = base::ZeroTime();

  bool operator==(const TurnCheckpoint&) const = default;
};

// How a turn ended or stopped.
inline constexpr std::string_view kTurnExitCompleted = "completed";
inline constexpr std::string_view kTurnExitPaused = "paused";
inline constexpr std::string_view kTurnExitPausedNeedsUser = "paused-needs-user";
inline constexpr std::string_view kTurnExitPausedBlocked = "paused-blocked";
inline constexpr std::string_view kTurnExitPausedStalled = "paused-stalled";
inline constexpr std::string_view kTurnExitPausedResource = "paused-resource";

struct TurnExit {
  std::string reason;
  std::string detail;
  int64_t cycles = 0;      // model calls made
  int64_t tool_calls = 0;  // tool calls made
  double working_seconds = 0;
  double waiting_seconds = 0;  // waiting for the user

  bool operator==(const TurnExit&) const = default;
};

// The exit reason of a turn paused for this reason.
std::string_view TurnExitReasonForPause(const PauseReason& reason);

// True when the newest compaction is later than the newest assistant node that carries usage
// (or there is no such node): the last reported token count then predates the compaction.
bool CompactedAfterLastUsage(const SessionState& state);

void to_json(nlohmann::json& j, const SessionOrigin& v);
void from_json(const nlohmann::json& j, SessionOrigin& v);
void to_json(nlohmann::json& j, const Session& v);
void from_json(const nlohmann::json& j, Session& v);
void to_json(nlohmann::json& j, const NodeOrigin& v);
void from_json(const nlohmann::json& j, NodeOrigin& v);
void to_json(nlohmann::json& j, const Node& v);
void from_json(const nlohmann::json& j, Node& v);
void to_json(nlohmann::json& j, const SessionTreeNodeView& v);
void from_json(const nlohmann::json& j, SessionTreeNodeView& v);
void to_json(nlohmann::json& j, const SessionTreeView& v);
void from_json(const nlohmann::json& j, SessionTreeView& v);
void to_json(nlohmann::json& j, const TurnSnapshot& v);
void from_json(const nlohmann::json& j, TurnSnapshot& v);
// A snapshot read from the strict JSON text of an object as from_json reads it, without building
// a value; nothing when the text holds a form that only from_json decides.
std::optional<TurnSnapshot> TurnSnapshotFromStrictObject(std::string_view text);
// The same for a conversation node: nullopt where from_json alone decides (a message that
// MessageFromStrictObject leaves to it, text that is not a node).
std::optional<Node> NodeFromStrictObject(std::string_view text);
void to_json(nlohmann::json& j, const Deliverable& v);
void from_json(const nlohmann::json& j, Deliverable& v);
void to_json(nlohmann::json& j, const SessionState& v);
void from_json(const nlohmann::json& j, SessionState& v);
void to_json(nlohmann::json& j, const RuntimeProjection& v);
void from_json(const nlohmann::json& j, RuntimeProjection& v);
void to_json(nlohmann::json& j, const TurnCheckpoint& v);
void from_json(const nlohmann::json& j, TurnCheckpoint& v);
void to_json(nlohmann::json& j, const TurnExit& v);
void from_json(const nlohmann::json& j, TurnExit& v);

}  // namespace oru::foundation::standard
