#include "store/session/reducer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/task_state.h"
#include "foundation/task/evidence.h"

namespace oru::store::session {

namespace fs = foundation::standard;
using base::Json;

namespace {

// The parsed payload decoded into a default value; nullopt when it does not parse or decode.
// JSON null decodes to the default value, as an empty record.
template <typename T>
std::optional<T> DecodedFrom(const base::Result<Json>& parsed) {
  if (!parsed) return std::nullopt;
  T value{};
  if (parsed->is_null()) return value;
  try {
    parsed->get_to(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return value;
}

// Decodes the payload; nullopt when it is empty or does not decode.
template <typename T>
std::optional<T> Decoded(const base::RawJson& payload) {
  if (payload.Empty()) return std::nullopt;
  return DecodedFrom<T>(base::ParseJson(payload.Bytes()));
}

// Decoded for records that read only these top-level members: the rest of the payload (a
// message's content, a tool's output) is checked but never built.
template <typename T>
std::optional<T> DecodedMembers(const base::RawJson& payload,
                                const std::vector<std::string_view>& keys) {
  if (payload.Empty()) return std::nullopt;
  return DecodedFrom<T>(base::ParseJsonMembers(payload.Bytes(), keys));
}

// Decodes what it can: fields read before a decoding error keep their values.
template <typename T>
T Always(const base::RawJson& payload) {
  T value{};
  if (payload.Empty()) return value;
  auto parsed = base::ParseJson(payload.Bytes());
  if (!parsed || parsed->is_null()) return value;
  try {
    parsed->get_to(value);
  } catch (const std::exception&) {
  }
  return value;
}

// Strict reading: an empty payload is an empty record; a decoding failure is an error.
template <typename T>
base::Result<T> Strict(const base::RawJson& payload) {
  T value{};
  if (payload.Empty()) return value;
  auto parsed = base::ParseJson(payload.Bytes());
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return value;
  try {
    parsed->get_to(value);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return value;
}

// Small payload records of single members.
struct TitlePayload {
  std::string title;
};
struct ReasonPayload {
  std::string reason;
};
struct OriginPayload {
  std::string origin_session_id;
  std::string origin_node_id;
};
struct BranchIDPayload {
  std::string branch_id;
};
struct BranchMovedPayload {
  std::string branch_id;
  std::string new_head;
};
struct StatusChangePayload {
  std::string status;
  std::string reason;
};
struct UsagePayload {
  std::optional<fs::Usage> usage;
};
struct ToolResultCommittedPayload {
  bool is_error = false;
  std::map<std::string, std::string> metadata;
};

void RequireObject(const Json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "payload is not an object", &j);
}

template <typename T>
void Member(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void from_json(const Json& j, TitlePayload& v) {
  RequireObject(j);
  Member(j, "title", v.title);
}
void from_json(const Json& j, ReasonPayload& v) {
  RequireObject(j);
  Member(j, "reason", v.reason);
}
void from_json(const Json& j, OriginPayload& v) {
  RequireObject(j);
  Member(j, "origin_session_id", v.origin_session_id);
  Member(j, "origin_node_id", v.origin_node_id);
}
void from_json(const Json& j, BranchIDPayload& v) {
  RequireObject(j);
  Member(j, "branch_id", v.branch_id);
}
void from_json(const Json& j, BranchMovedPayload& v) {
  RequireObject(j);
  Member(j, "branch_id", v.branch_id);
  Member(j, "new_head", v.new_head);
}
void from_json(const Json& j, StatusChangePayload& v) {
  RequireObject(j);
  Member(j, "status", v.status);
  Member(j, "reason", v.reason);
}
void from_json(const Json& j, UsagePayload& v) {
  RequireObject(j);
  auto it = j.find("usage");
  if (it != j.end() && !it->is_null()) v.usage = it->get<fs::Usage>();
}
void from_json(const Json& j, ToolResultCommittedPayload& v) {
  RequireObject(j);
  Member(j, "is_error", v.is_error);
  Member(j, "metadata", v.metadata);
}

// An unsigned decimal number; 0 when it is not one, the largest value when it is too large.
uint64_t ParseRevision(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  return overflow ? std::numeric_limits<uint64_t>::max() : value;
}

void QueueCommand(std::vector<fs::CommandEnvelope>& queue, const base::RawJson& payload) {
  auto cmd = Decoded<fs::CommandEnvelope>(payload);
  if (!cmd || cmd->id.Empty()) return;
  for (const auto& queued : queue) {
    if (queued.id == cmd->id) return;
  }
  queue.push_back(std::move(*cmd));
}

void DequeueCommand(std::vector<fs::CommandEnvelope>& queue, const base::RawJson& payload) {
  auto cmd = Decoded<fs::CommandEnvelope>(payload);
  if (!cmd || cmd->id.Empty()) return;
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const fs::CommandEnvelope& queued) { return queued.id == cmd->id; });
  if (it != queue.end()) queue.erase(it);
}

void EndTurn(fs::SessionState& state, const fs::TurnStatus& status, bool clear_pause) {
  state.turn_status = status;
  state.turn_id = fs::TurnID();
  state.turn_started_at = base::ZeroTime();
  state.cycle_id = fs::CycleID();
  state.original_request.clear();
  if (clear_pause) state.pause_reason = fs::PauseReason();
  state.skill_revision = 0;
}

}  // namespace

std::pair<fs::ToolExecutionReceipt, bool> toolExecutionReceipt(const base::RawJson& payload) {
  auto receipt = Decoded<fs::ToolExecutionReceipt>(payload);
  if (!receipt || receipt->execution_id.Empty()) return {fs::ToolExecutionReceipt{}, false};
  return {std::move(*receipt), true};
}

base::Result<fs::Node> Reducer::DecodeNode(const base::RawJson& payload) {
  auto node = Strict<fs::Node>(payload);
  if (!node) return base::Errorf("failed to unmarshal NodeCreated payload: {}", node.error());
  return node;
}

void Reducer::ApplyNode(fs::SessionState& state, const fs::EventEnvelope& event,
                        fs::Node node) const {
  if (event.durability == fs::kEventDurabilityDurable && event.seq > state.last_seq) {
    state.last_seq = event.seq;
  }
  if (node.id.Empty()) return;
  if (node.usage) state.usage = node.usage;
  if (!state.active_branch.Empty()) {
    auto it = state.branches.find(state.active_branch);
    if (it != state.branches.end()) it->second.head = node.id;
  }
  fs::NodeID id = node.id;
  state.nodes.insert_or_assign(std::move(id), std::move(node));
}

base::Result<void> Reducer::Apply(fs::SessionState& state, const fs::EventEnvelope& event) const {
  const std::optional<fs::EventKind> kind = fs::EventKindOf(event);
  const base::RawJson& payload = event.payload;

  // The three strict readings decode before anything changes, so a failure leaves the state.
  if (kind == fs::EventKind::kNodeCreated) {
    ApplyNode(state, event, ORU_TRY(DecodeNode(payload)));
    return base::Ok();
  }
  std::optional<fs::BranchRef> created_branch;
  std::optional<BranchMovedPayload> moved;
  if (kind == fs::EventKind::kBranchCreated) {
    auto branch = Strict<fs::BranchRef>(payload);
    if (!branch)
      return base::Errorf("failed to unmarshal BranchCreated payload: {}", branch.error());
    created_branch = std::move(*branch);
  } else if (kind == fs::EventKind::kBranchHeadMoved) {
    auto move = Strict<BranchMovedPayload>(payload);
    if (!move) return base::Errorf("failed to unmarshal BranchMoved payload: {}", move.error());
    moved = std::move(*move);
  }

  if (event.durability == fs::kEventDurabilityDurable && event.seq > state.last_seq) {
    state.last_seq = event.seq;
  }

  if (!kind) return base::Ok();
  switch (*kind) {
    case fs::EventKind::kNodeCreated:
      break;  // folded above
    case fs::EventKind::kBranchCreated: {
      if (created_branch->id.Empty()) return base::Ok();
      fs::BranchID id = created_branch->id;
      state.branches[id] = std::move(*created_branch);
      if (state.active_branch.Empty()) state.active_branch = id;
      break;
    }
    case fs::EventKind::kBranchHeadMoved: {
      fs::BranchID id =
          moved->branch_id.empty() ? state.active_branch : fs::BranchID(moved->branch_id);
      auto it = state.branches.find(id);
      if (it != state.branches.end()) it->second.head = fs::NodeID(moved->new_head);
      break;
    }
    case fs::EventKind::kSessionCreated: {
      fs::Session session = Always<fs::Session>(payload);
      if (session.id.Empty()) session.id = event.session_id;
      if (base::IsZeroTime(session.created_at)) session.created_at = event.timestamp;
      state.session = std::move(session);
      break;
    }
    case fs::EventKind::kSessionRenamed: {
      state.session.title = Always<TitlePayload>(payload).title;
      break;
    }
    case fs::EventKind::kSessionCopied: {
      auto origin = Always<OriginPayload>(payload);
      state.session.origin = fs::SessionOrigin{fs::SessionID(origin.origin_session_id),
                                               fs::NodeID(origin.origin_node_id)};
      break;
    }
    case fs::EventKind::kBranchSwitched: {
      auto branch = Always<BranchIDPayload>(payload);
      if (!branch.branch_id.empty()) state.active_branch = fs::BranchID(branch.branch_id);
      break;
    }
    case fs::EventKind::kCompactionCreated: {
      auto compaction = Decoded<fs::Compaction>(payload);
      if (compaction && !compaction->id.Empty()) state.compactions.push_back(std::move(*compaction));
      break;
    }
    case fs::EventKind::kTurnStarted: {
      auto snapshot = Always<fs::TurnSnapshot>(payload);
      state.turn_id = event.turn_id;
      state.turn_status = fs::kTurnRunning;
      state.turn_started_at = event.timestamp;
      state.pause_reason = fs::PauseReason();
      state.cycle_id = fs::CycleID();
      state.todos.clear();
      state.changed_files.clear();
      state.deliverables.clear();
      state.approval.reset();
      state.auto_resolved_approval = fs::AutoResolvedApproval{};
      state.original_request = snapshot.original_request;
      state.skill_revision = snapshot.skill_revision;
      if (state.task &&
          (state.task->status == fs::kTaskCompleted || state.task->status == fs::kTaskStalled ||
           state.task->status == fs::kTaskResourceLimit)) {
        state.task.reset();
        state.progress.reset();
      }
      break;
    }
    case fs::EventKind::kTurnPaused: {
      state.turn_status = fs::kTurnPaused;
      state.pause_reason = fs::PauseReason(Always<ReasonPayload>(payload).reason);
      break;
    }
    case fs::EventKind::kTurnResumed: {
      if (state.turn_status == fs::kTurnPaused) {
        state.turn_status = fs::kTurnRunning;
        state.pause_reason = fs::PauseReason();
      }
      break;
    }
    case fs::EventKind::kTurnCompleted: {
      EndTurn(state, fs::kTurnCompleted, true);
      break;
    }
    case fs::EventKind::kTurnFailed: {
      EndTurn(state, fs::kTurnFailed, false);
      break;
    }
    case fs::EventKind::kTurnAborted: {
      EndTurn(state, fs::kTurnAborted, false);
      break;
    }
    case fs::EventKind::kCycleStarted: {
      state.cycle_id = event.cycle_id;
      auto snapshot = Decoded<fs::CycleSnapshot>(payload);
      if (snapshot && !snapshot->model.ref.model_id.Empty()) state.model = snapshot->model;
      break;
    }
    case fs::EventKind::kModelSwitched: {
      auto model = Decoded<fs::Model>(payload);
      if (model && !model->ref.model_id.Empty()) state.model = std::move(*model);
      break;
    }
    case fs::EventKind::kAssistantMessageCommitted: {
      // Only the usage is read; the message reaches the state as its node.
      auto message = DecodedMembers<UsagePayload>(payload, {"usage"});
      if (message && message->usage) state.usage = std::move(message->usage);
      break;
    }
    case fs::EventKind::kApprovalRequested: {
      auto request = Decoded<fs::ApprovalRequest>(payload);
      if (request && !request->id.Empty()) state.approval = std::move(*request);
      break;
    }
    case fs::EventKind::kApprovalResolved: {
      auto response = Decoded<fs::ApprovalResponse>(payload);
      if (response && response->decided_by == fs::kApprovalDecidedByTimeout) {
        state.auto_resolved_approval = fs::AutoResolvedApproval{
            .decision = response->decision,
            .description = state.approval ? state.approval->description : std::string(),
            .resolved_at = response->resolved_at,
        };
      }
      state.approval.reset();
      break;
    }
    case fs::EventKind::kSteeringQueued: {
      QueueCommand(state.pending_steering, payload);
      break;
    }
    case fs::EventKind::kFollowupQueued: {
      QueueCommand(state.pending_followups, payload);
      break;
    }
    case fs::EventKind::kSteeringInjected:
    case fs::EventKind::kSteeringCancelled: {
      DequeueCommand(state.pending_steering, payload);
      break;
    }
    case fs::EventKind::kFollowupConsumed:
    case fs::EventKind::kFollowupCancelled: {
      DequeueCommand(state.pending_followups, payload);
      break;
    }
    case fs::EventKind::kTaskStateUpdated: {
      auto task = Decoded<fs::TaskState>(payload);
      if (task && !task->goal.empty()) {
        state.progress = fs::LegacyProgress(*task);
        state.task = std::move(*task);
      }
      break;
    }
    case fs::EventKind::kTaskStatusChanged: {
      auto change = Decoded<StatusChangePayload>(payload);
      if (change && state.task) {
        state.task->status = fs::TaskStatus(change->status);
        state.task->evidence.stop_reason = change->reason;
      }
      break;
    }
    case fs::EventKind::kTaskEvidenceUpdated: {
      auto update = Decoded<fs::TaskEvidenceUpdate>(payload);
      if (update) {
        if (!update->changed_files.empty()) state.changed_files = update->changed_files;
        if (state.task) {
          foundation::task::MergeEvidenceUpdate(&*state.task, *update);
          state.progress = fs::LegacyProgress(*state.task);
        }
      }
      break;
    }
    case fs::EventKind::kTaskProgressUpdated:
    case fs::EventKind::kProgressUpdated: {
      auto note = Decoded<fs::TaskProgress>(payload);
      if (note) {
        state.task = fs::TaskStateFromLegacyProgress(*note);
        state.progress = std::move(*note);
      }
      break;
    }
    case fs::EventKind::kGoalChanged: {
      auto change = Decoded<fs::GoalChange>(payload);
      if (change) {
        if (change->operation == fs::kGoalOpClear || !change->goal) {
          state.goal.reset();
        } else {
          state.goal = std::move(change->goal);
        }
      }
      break;
    }
    case fs::EventKind::kTodoUpdated: {
      auto todos = Decoded<std::vector<fs::TodoItem>>(payload);
      if (todos) state.todos = std::move(*todos);
      break;
    }
    case fs::EventKind::kDeliverablesPresented: {
      auto deliverables = Decoded<std::vector<fs::Deliverable>>(payload);
      if (deliverables) state.deliverables = std::move(*deliverables);
      break;
    }
    case fs::EventKind::kSubagentScope: {
      auto scope = Decoded<fs::SubagentScope>(payload);
      if (scope) state.subagent_scope = std::move(*scope);
      break;
    }
    case fs::EventKind::kToolExecutionStarted: {
      auto [receipt, ok] = toolExecutionReceipt(payload);
      if (ok) {
        state.tool_executions.uncertain.erase(receipt.execution_id);
        fs::ToolExecutionID id = receipt.execution_id;
        state.tool_executions.pending[id] = std::move(receipt);
      }
      break;
    }
    case fs::EventKind::kToolExecutionCompleted:
    case fs::EventKind::kToolExecutionFailed: {
      auto [receipt, ok] = toolExecutionReceipt(payload);
      if (ok) {
        state.tool_executions.pending.erase(receipt.execution_id);
        state.tool_executions.uncertain.erase(receipt.execution_id);
      }
      break;
    }
    case fs::EventKind::kToolExecutionUncertain: {
      auto [receipt, ok] = toolExecutionReceipt(payload);
      if (ok) {
        state.tool_executions.pending.erase(receipt.execution_id);
        fs::ToolExecutionID id = receipt.execution_id;
        state.tool_executions.uncertain[id] = std::move(receipt);
      }
      break;
    }
    case fs::EventKind::kToolResultCommitted: {
      auto result = DecodedMembers<ToolResultCommittedPayload>(payload, {"is_error", "metadata"});
      if (result && !result->is_error) {
        const std::string& skill_id = result->metadata["skill_id"];
        const std::string& hash = result->metadata["content_hash"];
        if (!skill_id.empty() && !hash.empty()) {
          fs::LoadedSkillRef ref{fs::SkillID(skill_id),
                                 ParseRevision(result->metadata["skill_revision"]), hash};
          auto it = std::find_if(state.loaded_skills.begin(), state.loaded_skills.end(),
                                 [&](const fs::LoadedSkillRef& s) { return s.id == ref.id; });
          if (it != state.loaded_skills.end()) {
            *it = std::move(ref);
          } else {
            state.loaded_skills.push_back(std::move(ref));
          }
        }
      }
      break;
    }
    case fs::EventKind::kProcessStateChanged: {
      auto process = Decoded<fs::ProcessState>(payload);
      if (process && !process->id.empty()) {
        if (fs::Live(process->status)) {
          std::string id = process->id;
          state.processes[id] = std::move(*process);
        } else {
          state.processes.erase(process->id);
        }
      }
      break;
    }
    // Types that only move LastSeq.
    case fs::EventKind::kUserMessageCommitted:
    case fs::EventKind::kCycleCompleted:
    case fs::EventKind::kPlanModeChanged:
    case fs::EventKind::kCheckpointSaved:
    case fs::EventKind::kDelegationPolicy:
    case fs::EventKind::kSubagentResult:
    case fs::EventKind::kSubagentStarted:
    case fs::EventKind::kSubagentSettled:
    case fs::EventKind::kSubagentRemote:
    case fs::EventKind::kReasoningChanged:
    case fs::EventKind::kBrowserSessionConnected:
    case fs::EventKind::kBrowserTabOpened:
    case fs::EventKind::kBrowserNavigated:
    case fs::EventKind::kBrowserActionCompleted:
    case fs::EventKind::kBrowserDownloadCompleted:
    case fs::EventKind::kBrowserUploadCompleted:
    case fs::EventKind::kBrowserSessionDisconnected:
    case fs::EventKind::kComputerActionCompleted:
    case fs::EventKind::kModelTextDelta:
    case fs::EventKind::kReasoningDelta:
    case fs::EventKind::kToolOutputDelta:
    case fs::EventKind::kProgressTick:
    case fs::EventKind::kProviderRetrying:
    case fs::EventKind::kProviderHealth:
    case fs::EventKind::kRuntimeNotification:
    case fs::EventKind::kTaskEvidenceChanged:
    case fs::EventKind::kBudgetUpdated:
    case fs::EventKind::kFinalizationStarted:
      break;
  }
  return base::Ok();
}

}  // namespace oru::store::session
