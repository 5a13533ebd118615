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

namespace standard = foundation::standard;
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
  // Checked bytes: the members are found without reading the rest of the payload, which may be
  // a large tool output.
  if (payload.KnownValid()) {
    std::vector<std::string_view> found(keys.size());
    base::JsonMemberScanner scan(payload.Bytes());
    std::string_view name, value;
    while (scan.Next(&name, &value)) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (name == keys[i]) found[i] = value;
      }
    }
    if (scan.AtEnd()) {
      Json object = Json::object();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (found[i].empty()) continue;
        auto parsed = base::ParseJson(found[i]);
        if (!parsed) return std::nullopt;
        object.emplace(std::string(keys[i]), std::move(*parsed));
      }
      return DecodedFrom<T>(base::Result<Json>(std::move(object)));
    }
  }
  return DecodedFrom<T>(base::ParseJsonMembers(payload.Bytes(), keys));
}

// A top-level member of checked bytes as written, found without building a value, "null" when
// absent (the decoders read both alike); nothing when the bytes need a parser.
std::optional<std::string_view> CheckedMember(const base::RawJson& payload, std::string_view key) {
  if (!payload.KnownValid()) return std::nullopt;
  const base::JsonMember member = base::FindTopLevelMember(payload.Bytes(), key);
  if (member.found == base::JsonMember::Found::kNo) return "null";
  if (member.found != base::JsonMember::Found::kYes) return std::nullopt;
  return member.value;
}

// What a reader of checked bytes of the usual form makes of them (NodeFromStrictObject and the
// like); nothing for unchecked bytes or a form only the parser decides.
template <auto FromStrict>
auto CheckedPlain(const base::RawJson& payload) -> decltype(FromStrict(std::string_view())) {
  if (!payload.KnownValid()) return std::nullopt;
  return FromStrict(payload.Bytes());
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
struct StatusChangePayload {
  std::string status;
  std::string reason;
};
struct UsagePayload {
  std::optional<standard::Usage> usage;
};
struct ToolResultCommittedPayload {
  bool is_error = false;
  std::map<std::string, std::string> metadata;
};
struct ExecutionIDPayload {
  std::string execution_id;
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
}  // namespace

void from_json(const Json& j, Reducer::BranchMove& v) {
  RequireObject(j);
  Member(j, "branch_id", v.branch_id);
  Member(j, "new_head", v.new_head);
}

namespace {
void from_json(const Json& j, StatusChangePayload& v) {
  RequireObject(j);
  Member(j, "status", v.status);
  Member(j, "reason", v.reason);
}
void from_json(const Json& j, UsagePayload& v) {
  RequireObject(j);
  auto it = j.find("usage");
  if (it != j.end() && !it->is_null()) v.usage = it->get<standard::Usage>();
}
void from_json(const Json& j, ToolResultCommittedPayload& v) {
  RequireObject(j);
  Member(j, "is_error", v.is_error);
  Member(j, "metadata", v.metadata);
}
void from_json(const Json& j, ExecutionIDPayload& v) {
  RequireObject(j);
  Member(j, "execution_id", v.execution_id);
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

void QueueCommand(std::vector<standard::CommandEnvelope>& queue, const base::RawJson& payload) {
  auto cmd = Decoded<standard::CommandEnvelope>(payload);
  if (!cmd || cmd->id.Empty()) return;
  for (const auto& queued : queue) {
    if (queued.id == cmd->id) return;
  }
  queue.push_back(std::move(*cmd));
}

void DequeueCommand(std::vector<standard::CommandEnvelope>& queue, const base::RawJson& payload) {
  auto cmd = Decoded<standard::CommandEnvelope>(payload);
  if (!cmd || cmd->id.Empty()) return;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const standard::CommandEnvelope& queued) {
    return queued.id == cmd->id;
  });
  if (it != queue.end()) queue.erase(it);
}

void EndTurn(standard::SessionState& state, const standard::TurnStatus& status, bool clear_pause) {
  state.turn_status = status;
  state.turn_id = standard::TurnID();
  state.turn_started_at = base::ZeroTime();
  state.cycle_id = standard::CycleID();
  state.original_request.clear();
  if (clear_pause) state.pause_reason = standard::PauseReason();
  state.skill_revision = 0;
}

}  // namespace

std::optional<standard::ToolExecutionReceipt> toolExecutionReceipt(const base::RawJson& payload) {
  // Checked bytes of the usual form are read without building a value: every tool call starts
  // one.
  auto receipt = CheckedPlain<standard::ReceiptFromStrictObject>(payload);
  if (!receipt) receipt = Decoded<standard::ToolExecutionReceipt>(payload);
  if (!receipt || receipt->execution_id.Empty()) return std::nullopt;
  return std::move(*receipt);
}

base::Result<standard::Node> Reducer::DecodeNode(const base::RawJson& payload) {
  // Checked bytes of the usual form are read without building a value: a node carries the
  // conversation's texts, whose copies through a value are most of what a node's append costs.
  if (auto plain = CheckedPlain<standard::NodeFromStrictObject>(payload)) return std::move(*plain);
  auto node = Strict<standard::Node>(payload);
  if (!node) return base::Errorf("failed to unmarshal NodeCreated payload: {}", node.error());
  return node;
}

void Reducer::ApplyNode(standard::SessionState& state, const standard::EventEnvelope& event,
                        standard::Node node) const {
  if (event.durability == standard::kEventDurabilityDurable && event.seq > state.last_seq) {
    state.last_seq = event.seq;
  }
  if (node.id.Empty()) return;
  if (node.usage) state.usage = node.usage;
  if (!state.active_branch.Empty()) {
    auto it = state.branches.find(state.active_branch);
    if (it != state.branches.end()) it->second.head = node.id;
  }
  standard::NodeID id = node.id;
  state.nodes.insert_or_assign(std::move(id), std::move(node));
}

base::Result<Reducer::Prepared> Reducer::Decode(const standard::EventEnvelope& event) {
  Prepared decoded;
  const std::optional<standard::EventKind> kind = standard::EventKindOf(event);
  if (kind == standard::EventKind::kNodeCreated) {
    decoded.node = ORU_TRY(DecodeNode(event.payload));
  } else if (kind == standard::EventKind::kBranchCreated) {
    auto branch = Strict<standard::BranchRef>(event.payload);
    if (!branch)
      return base::Errorf("failed to unmarshal BranchCreated payload: {}", branch.error());
    decoded.branch = std::move(*branch);
  } else if (kind == standard::EventKind::kBranchHeadMoved) {
    auto move = Strict<BranchMove>(event.payload);
    if (!move) return base::Errorf("failed to unmarshal BranchMoved payload: {}", move.error());
    decoded.move = std::move(*move);
  }
  return decoded;
}

base::Result<void> Reducer::Apply(standard::SessionState& state,
                                  const standard::EventEnvelope& event) const {
  // The three strict readings decode before anything changes, so a failure leaves the state.
  ApplyDecoded(state, event, ORU_TRY(Decode(event)));
  return base::Ok();
}

void Reducer::ApplyDecoded(standard::SessionState& state, const standard::EventEnvelope& event,
                           Prepared decoded) const {
  const std::optional<standard::EventKind> kind = standard::EventKindOf(event);
  const base::RawJson& payload = event.payload;
  if (kind == standard::EventKind::kNodeCreated) {
    if (decoded.node) {
      ApplyNode(state, event, std::move(*decoded.node));
    } else if (event.durability == standard::kEventDurabilityDurable &&
               event.seq > state.last_seq) {
      state.last_seq = event.seq;
    }
    return;
  }

  if (event.durability == standard::kEventDurabilityDurable && event.seq > state.last_seq) {
    state.last_seq = event.seq;
  }

  if (!kind) return;
  switch (*kind) {
    case standard::EventKind::kNodeCreated: break;  // folded above
    case standard::EventKind::kBranchCreated: {
      if (!decoded.branch || decoded.branch->id.Empty()) break;
      standard::BranchID id = decoded.branch->id;
      state.branches[id] = std::move(*decoded.branch);
      if (state.active_branch.Empty()) state.active_branch = id;
      break;
    }
    case standard::EventKind::kBranchHeadMoved: {
      if (!decoded.move) break;
      const BranchMove& moved = *decoded.move;
      standard::BranchID id =
          moved.branch_id.empty() ? state.active_branch : standard::BranchID(moved.branch_id);
      auto it = state.branches.find(id);
      if (it != state.branches.end()) it->second.head = standard::NodeID(moved.new_head);
      break;
    }
    case standard::EventKind::kSessionCreated: {
      standard::Session session = Always<standard::Session>(payload);
      if (session.id.Empty()) session.id = event.session_id;
      if (base::IsZeroTime(session.created_at)) session.created_at = event.timestamp;
      state.session = std::move(session);
      break;
    }
    case standard::EventKind::kSessionRenamed: {
      state.session.title = Always<TitlePayload>(payload).title;
      break;
    }
    case standard::EventKind::kSessionCopied: {
      auto origin = Always<OriginPayload>(payload);
      state.session.origin = standard::SessionOrigin{standard::SessionID(origin.origin_session_id),
                                                     standard::NodeID(origin.origin_node_id)};
      break;
    }
    case standard::EventKind::kBranchSwitched: {
      auto branch = Always<BranchIDPayload>(payload);
      if (!branch.branch_id.empty()) state.active_branch = standard::BranchID(branch.branch_id);
      break;
    }
    case standard::EventKind::kCompactionCreated: {
      auto compaction = Decoded<standard::Compaction>(payload);
      if (compaction && !compaction->id.Empty())
        state.compactions.push_back(std::move(*compaction));
      break;
    }
    case standard::EventKind::kTurnStarted: {
      auto plain = CheckedPlain<standard::TurnSnapshotFromStrictObject>(payload);
      auto snapshot = plain ? std::move(*plain) : Always<standard::TurnSnapshot>(payload);
      state.turn_id = event.turn_id;
      state.turn_status = standard::kTurnRunning;
      state.turn_started_at = event.timestamp;
      state.pause_reason = standard::PauseReason();
      state.cycle_id = standard::CycleID();
      state.todos.clear();
      state.changed_files.clear();
      state.deliverables.clear();
      state.approval.reset();
      state.auto_resolved_approval = standard::AutoResolvedApproval{};
      state.original_request = snapshot.original_request;
      state.skill_revision = snapshot.skill_revision;
      if (state.task && (state.task->status == standard::kTaskCompleted ||
                         state.task->status == standard::kTaskStalled ||
                         state.task->status == standard::kTaskResourceLimit)) {
        state.task.reset();
        state.progress.reset();
      }
      break;
    }
    case standard::EventKind::kTurnPaused: {
      state.turn_status = standard::kTurnPaused;
      state.pause_reason = standard::PauseReason(Always<ReasonPayload>(payload).reason);
      break;
    }
    case standard::EventKind::kTurnResumed: {
      if (state.turn_status == standard::kTurnPaused) {
        state.turn_status = standard::kTurnRunning;
        state.pause_reason = standard::PauseReason();
      }
      break;
    }
    case standard::EventKind::kTurnCompleted: {
      EndTurn(state, standard::kTurnCompleted, true);
      break;
    }
    case standard::EventKind::kTurnFailed: {
      EndTurn(state, standard::kTurnFailed, false);
      break;
    }
    case standard::EventKind::kTurnAborted: {
      EndTurn(state, standard::kTurnAborted, false);
      break;
    }
    case standard::EventKind::kCycleStarted: {
      state.cycle_id = event.cycle_id;
      if (decoded.model_as_before) break;
      // Only the model is read: the snapshot's tool definitions are never built.
      auto snapshot = DecodedMembers<standard::ModelSnapshot>(payload, {"model"});
      if (snapshot && !snapshot->model.ref.model_id.Empty()) state.model = snapshot->model;
      break;
    }
    case standard::EventKind::kModelSwitched: {
      auto model = Decoded<standard::Model>(payload);
      if (model && !model->ref.model_id.Empty()) state.model = std::move(*model);
      break;
    }
    case standard::EventKind::kAssistantMessageCommitted: {
      // Only the usage is read; the message reaches the state as its node. Checked bytes of the
      // usual form are read without building a value: this runs on every answer's append.
      if (auto usage = CheckedMember(payload, "usage")) {
        if (*usage == "null") break;
        if (auto plain = standard::UsageFromStrictObject(*usage)) {
          state.usage = std::move(plain);
          break;
        }
      }
      auto message = DecodedMembers<UsagePayload>(payload, {"usage"});
      if (message && message->usage) state.usage = std::move(message->usage);
      break;
    }
    case standard::EventKind::kApprovalRequested: {
      auto request = Decoded<standard::ApprovalRequest>(payload);
      if (request && !request->id.Empty()) state.approval = std::move(*request);
      break;
    }
    case standard::EventKind::kApprovalResolved: {
      auto response = Decoded<standard::ApprovalResponse>(payload);
      if (response && response->decided_by == standard::kApprovalDecidedByTimeout) {
        state.auto_resolved_approval = standard::AutoResolvedApproval{
            .decision = response->decision,
            .description = state.approval ? state.approval->description : std::string(),
            .resolved_at = response->resolved_at,
        };
      }
      state.approval.reset();
      break;
    }
    case standard::EventKind::kSteeringQueued: {
      QueueCommand(state.pending_steering, payload);
      break;
    }
    case standard::EventKind::kFollowupQueued: {
      QueueCommand(state.pending_followups, payload);
      break;
    }
    case standard::EventKind::kSteeringInjected:
    case standard::EventKind::kSteeringCancelled: {
      DequeueCommand(state.pending_steering, payload);
      break;
    }
    case standard::EventKind::kFollowupConsumed:
    case standard::EventKind::kFollowupCancelled: {
      DequeueCommand(state.pending_followups, payload);
      break;
    }
    case standard::EventKind::kTaskStateUpdated: {
      auto task = Decoded<standard::TaskState>(payload);
      if (task && !task->goal.empty()) {
        state.progress = standard::LegacyProgress(*task);
        state.task = std::move(*task);
      }
      break;
    }
    case standard::EventKind::kTaskStatusChanged: {
      auto change = Decoded<StatusChangePayload>(payload);
      if (change && state.task) {
        state.task->status = standard::TaskStatus(change->status);
        state.task->evidence.stop_reason = change->reason;
      }
      break;
    }
    case standard::EventKind::kTaskEvidenceUpdated: {
      auto update = Decoded<standard::TaskEvidenceUpdate>(payload);
      if (update) {
        if (!update->changed_files.empty()) state.changed_files = update->changed_files;
        if (state.task) {
          foundation::task::MergeEvidenceUpdate(&*state.task, *update);
          state.progress = standard::LegacyProgress(*state.task);
        }
      }
      break;
    }
    case standard::EventKind::kTaskProgressUpdated:
    case standard::EventKind::kProgressUpdated: {
      auto note = Decoded<standard::TaskProgress>(payload);
      if (note) {
        state.task = standard::TaskStateFromLegacyProgress(*note);
        state.progress = std::move(*note);
      }
      break;
    }
    case standard::EventKind::kGoalChanged: {
      auto change = Decoded<standard::GoalChange>(payload);
      if (change) {
        if (change->operation == standard::kGoalOpClear || !change->goal) {
          state.goal.reset();
        } else {
          state.goal = std::move(change->goal);
        }
      }
      break;
    }
    case standard::EventKind::kTodoUpdated: {
      auto todos = Decoded<std::vector<standard::TodoItem>>(payload);
      if (todos) state.todos = std::move(*todos);
      break;
    }
    case standard::EventKind::kDeliverablesPresented: {
      auto deliverables = Decoded<std::vector<standard::Deliverable>>(payload);
      if (deliverables) state.deliverables = std::move(*deliverables);
      break;
    }
    case standard::EventKind::kSubagentScope: {
      auto scope = Decoded<standard::SubagentScope>(payload);
      if (scope) state.subagent_scope = std::move(*scope);
      break;
    }
    case standard::EventKind::kToolExecutionStarted: {
      if (auto receipt = toolExecutionReceipt(payload)) {
        state.tool_executions.uncertain.erase(receipt->execution_id);
        standard::ToolExecutionID id = receipt->execution_id;
        state.tool_executions.pending[id] = std::move(*receipt);
      }
      break;
    }
    case standard::EventKind::kToolExecutionCompleted:
    case standard::EventKind::kToolExecutionFailed: {
      // Only the id is read: the receipt's arguments and times are never built.
      std::optional<std::string> ended;
      if (auto id = CheckedMember(payload, "execution_id")) {
        std::string plain;
        if (*id == "null" || base::JsonLiteralString(*id, &plain)) ended = std::move(plain);
      }
      if (!ended) {
        auto decoded = DecodedMembers<ExecutionIDPayload>(payload, {"execution_id"});
        ended = decoded ? std::move(decoded->execution_id) : std::string();
      }
      if (!ended->empty()) {
        const standard::ToolExecutionID id(*ended);
        state.tool_executions.pending.erase(id);
        state.tool_executions.uncertain.erase(id);
      }
      break;
    }
    case standard::EventKind::kToolExecutionUncertain: {
      if (auto receipt = toolExecutionReceipt(payload)) {
        state.tool_executions.pending.erase(receipt->execution_id);
        standard::ToolExecutionID id = receipt->execution_id;
        state.tool_executions.uncertain[id] = std::move(*receipt);
      }
      break;
    }
    case standard::EventKind::kToolResultCommitted: {
      auto result = DecodedMembers<ToolResultCommittedPayload>(payload, {"is_error", "metadata"});
      if (result && !result->is_error) {
        const std::string& skill_id = result->metadata["skill_id"];
        const std::string& hash = result->metadata["content_hash"];
        if (!skill_id.empty() && !hash.empty()) {
          standard::LoadedSkillRef ref{standard::SkillID(skill_id),
                                       ParseRevision(result->metadata["skill_revision"]), hash};
          auto it = std::find_if(state.loaded_skills.begin(), state.loaded_skills.end(),
                                 [&](const standard::LoadedSkillRef& s) { return s.id == ref.id; });
          if (it != state.loaded_skills.end()) {
            *it = std::move(ref);
          } else {
            state.loaded_skills.push_back(std::move(ref));
          }
        }
      }
      break;
    }
    case standard::EventKind::kProcessStateChanged: {
      auto process = Decoded<standard::ProcessState>(payload);
      if (process && !process->id.empty()) {
        if (standard::Live(process->status)) {
          std::string id = process->id;
          state.processes[id] = std::move(*process);
        } else {
          state.processes.erase(process->id);
        }
      }
      break;
    }
    // Types that only move LastSeq.
    case standard::EventKind::kUserMessageCommitted:
    case standard::EventKind::kCycleCompleted:
    case standard::EventKind::kPlanModeChanged:
    case standard::EventKind::kCheckpointSaved:
    case standard::EventKind::kDelegationPolicy:
    case standard::EventKind::kSubagentResult:
    case standard::EventKind::kSubagentStarted:
    case standard::EventKind::kSubagentSettled:
    case standard::EventKind::kSubagentRemote:
    case standard::EventKind::kReasoningChanged:
    case standard::EventKind::kBrowserSessionConnected:
    case standard::EventKind::kBrowserTabOpened:
    case standard::EventKind::kBrowserNavigated:
    case standard::EventKind::kBrowserActionCompleted:
    case standard::EventKind::kBrowserDownloadCompleted:
    case standard::EventKind::kBrowserUploadCompleted:
    case standard::EventKind::kBrowserSessionDisconnected:
    case standard::EventKind::kComputerActionCompleted:
    case standard::EventKind::kModelTextDelta:
    case standard::EventKind::kReasoningDelta:
    case standard::EventKind::kToolOutputDelta:
    case standard::EventKind::kProgressTick:
    case standard::EventKind::kProviderRetrying:
    case standard::EventKind::kProviderHealth:
    case standard::EventKind::kRuntimeNotification:
    case standard::EventKind::kTaskEvidenceChanged:
    case standard::EventKind::kBudgetUpdated:
    case standard::EventKind::kFinalizationStarted: break;
  }
}

}  // namespace oru::store::session
