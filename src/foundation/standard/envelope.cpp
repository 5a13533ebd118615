#include "foundation/standard/envelope.h"

#include <iterator>
#include <unordered_map>

#include "base/gofmt.h"
#include "base/json_decode.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

using jsonutil::Get;
using jsonutil::GetRaw;
using jsonutil::GetTime;
using jsonutil::Json;
using jsonutil::TimeText;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string starting at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i]; the text is known to be valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The exact bytes of the last top-level member named key of a valid JSON object text.
std::optional<std::string_view> TopLevelMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t key_end = StringEnd(text, i);
    auto name = base::ParseJson(text.substr(i, key_end - i));
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipSpace(text, i + 1);
    if (i >= text.size()) break;
    size_t value_end = ValueEnd(text, i);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      found = text.substr(i, value_end - i);
    }
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

void Member(std::string& out, std::string_view key, const Json& value) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  // Ids are not checked for UTF-8: a bad byte becomes U+FFFD instead of an exception.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RawMember(std::string& out, std::string_view key, const base::RawJson& raw) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  out += raw.Empty() ? std::string("null") : raw.Bytes();
}

template <typename T>
base::Result<T> DecodeWithExactPayload(std::string_view text, const char* what) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Errorf("standard: decode {}: {}", what, parsed.error());
  auto decoded = base::FromJson<T>(*parsed);
  if (!decoded) return base::Errorf("standard: decode {}: {}", what, decoded.error());
  T out = std::move(*decoded);
  if (auto raw = TopLevelMember(text, "payload")) {
    out.payload = base::RawJson::Unchecked(std::string(*raw));
  }
  return out;
}

// The catalogue; its order is the enum's (checked below).
constexpr EventTypeInfo kCatalogue[] = {
    {EventKind::kSessionCreated, "session_created", "Session", true, false},
    {EventKind::kNodeCreated, "node_created", "Node", true, true},
    {EventKind::kBranchCreated, "branch_created", "BranchRef", true, true},
    {EventKind::kBranchHeadMoved, "branch_head_moved", "{branch_id, new_head}", true, true},
    {EventKind::kBranchSwitched, "branch_switched", "{branch_id}", true, false},
    {EventKind::kSessionCopied, "session_copied", "{origin_session_id, origin_node_id}", true,
     false},
    {EventKind::kSessionRenamed, "session_renamed", "{title}", true, false},
    {EventKind::kUserMessageCommitted, "user_message_committed", "Message", true, false},
    {EventKind::kAssistantMessageCommitted, "assistant_message_committed", "AssistantMessage", true,
     false},
    {EventKind::kTurnStarted, "turn_started", "TurnSnapshot", true, false},
    {EventKind::kTurnPaused, "turn_paused", "{reason}", true, false},
    {EventKind::kTurnResumed, "turn_resumed", "", true, false},
    {EventKind::kTurnCompleted, "turn_completed", "", true, false},
    {EventKind::kTurnFailed, "turn_failed", "", true, false},
    {EventKind::kTurnAborted, "turn_aborted", "", true, false},
    {EventKind::kCycleStarted, "cycle_started", "CycleSnapshot", true, true},
    {EventKind::kCycleCompleted, "cycle_completed", "", true, false},
    {EventKind::kToolExecutionStarted, "tool_execution_started", "ToolExecutionReceipt", true,
     false},
    {EventKind::kToolExecutionCompleted, "tool_execution_completed", "ToolExecutionReceipt", true,
     false},
    {EventKind::kToolExecutionFailed, "tool_execution_failed", "ToolExecutionReceipt", true, false},
    {EventKind::kToolExecutionUncertain, "tool_execution_uncertain", "ToolExecutionReceipt", true,
     false},
    {EventKind::kToolResultCommitted, "tool_result_committed", "{is_error, metadata}", true, false},
    {EventKind::kSteeringQueued, "steering_queued", "CommandEnvelope", true, true},
    {EventKind::kSteeringInjected, "steering_injected", "CommandEnvelope", true, true},
    {EventKind::kSteeringCancelled, "steering_cancelled", "CommandEnvelope", true, false},
    {EventKind::kFollowupQueued, "followup_queued", "CommandEnvelope", true, true},
    {EventKind::kFollowupConsumed, "followup_consumed", "CommandEnvelope", true, true},
    {EventKind::kFollowupCancelled, "followup_cancelled", "CommandEnvelope", true, false},
    {EventKind::kApprovalRequested, "approval_requested", "ApprovalRequest", true, true},
    {EventKind::kApprovalResolved, "approval_resolved", "ApprovalResponse", true, false},
    {EventKind::kTaskProgressUpdated, "task_progress_updated", "TaskProgress", true, true},
    {EventKind::kTaskStateUpdated, "task_state_updated", "TaskState", true, true},
    {EventKind::kTaskEvidenceUpdated, "task_evidence_updated", "TaskEvidenceUpdate", true, true},
    {EventKind::kTodoUpdated, "todo_updated", "[TodoItem]", true, false},
    {EventKind::kDeliverablesPresented, "deliverables_presented", "[Deliverable]", true, false},
    {EventKind::kGoalChanged, "goal_changed", "GoalChange", true, false},
    {EventKind::kPlanModeChanged, "plan_mode_changed", "", true, false},
    {EventKind::kProcessStateChanged, "process_state_changed", "ProcessState", true, true},
    {EventKind::kProgressUpdated, "progress_updated", "TaskProgress", true, true},
    {EventKind::kCheckpointSaved, "checkpoint_saved", "TurnCheckpoint", true, false},
    {EventKind::kCompactionCreated, "compaction_created", "Compaction", true, true},
    {EventKind::kDelegationPolicy, "delegation_policy", "", true, true},
    {EventKind::kSubagentScope, "subagent_scope", "SubagentScope", true, true},
    {EventKind::kSubagentResult, "subagent_result", "", true, true},
    {EventKind::kSubagentStarted, "subagent_started", "", true, true},
    {EventKind::kSubagentSettled, "subagent_settled", "", true, true},
    {EventKind::kSubagentRemote, "subagent_remote", "", true, true},
    {EventKind::kModelSwitched, "model_switched", "Model", true, true},
    {EventKind::kReasoningChanged, "reasoning_changed", "", true, true},
    {EventKind::kBrowserSessionConnected, "browser_session_connected", "", true, false},
    {EventKind::kBrowserTabOpened, "browser_tab_opened", "", true, false},
    {EventKind::kBrowserNavigated, "browser_navigated", "", true, false},
    {EventKind::kBrowserActionCompleted, "browser_action_completed", "", true, false},
    {EventKind::kBrowserDownloadCompleted, "browser_download_completed", "", true, false},
    {EventKind::kBrowserUploadCompleted, "browser_upload_completed", "", true, false},
    {EventKind::kBrowserSessionDisconnected, "browser_session_disconnected", "", true, false},
    {EventKind::kComputerActionCompleted, "computer_action_completed", "", true, false},
    {EventKind::kModelTextDelta, "model_text_delta", "", false, false},
    {EventKind::kReasoningDelta, "reasoning_delta", "", false, false},
    {EventKind::kToolOutputDelta, "tool_output_delta", "", false, false},
    {EventKind::kProgressTick, "progress_tick", "", false, false},
    {EventKind::kProviderRetrying, "provider_retrying", "", false, false},
    {EventKind::kProviderHealth, "provider_health", "", false, false},
    {EventKind::kRuntimeNotification, "runtime_notification", "", false, false},
    {EventKind::kTaskStatusChanged, "task_status_changed", "{status, reason}", false, false},
    {EventKind::kTaskEvidenceChanged, "task_evidence_changed", "", false, false},
    {EventKind::kBudgetUpdated, "budget_updated", "", false, false},
    {EventKind::kFinalizationStarted, "finalization_started", "", false, false},
};

constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (static_cast<size_t>(kCatalogue[i].kind) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder());
static_assert(std::size(kCatalogue) == static_cast<size_t>(EventKind::kFinalizationStarted) + 1);

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// known_valid: the payload already passed the strict JSON check.
bool MalformedObject(std::string_view payload, bool known_valid) {
  while (!payload.empty() && IsJsonSpace(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && IsJsonSpace(payload.back())) payload.remove_suffix(1);
  if (payload.empty() || payload.front() != '{') return true;
  return !known_valid && !base::ValidateJsonStrict(payload).has_value();
}

base::Result<void> CheckEnvelope(const EventEnvelope& env, bool check_payload) {
  const base::Error& contract = ErrInvalidContract();
  if (env.version <= 0) return base::Errorf("{}: EventEnvelope Version must be > 0", contract);
  if (env.id.Empty()) return base::Errorf("{}: EventEnvelope ID cannot be empty", contract);
  if (env.session_id.Empty()) {
    return base::Errorf("{}: EventEnvelope SessionID cannot be empty", contract);
  }
  if (env.type.Empty()) return base::Errorf("{}: EventEnvelope Type cannot be empty", contract);
  if (env.durability == kEventDurabilityDurable && env.seq == 0) {
    return base::Errorf("{}: Durable Event Seq must be > 0", contract);
  }
  if (check_payload && !env.payload.Empty() && !base::ValidateJsonStrict(env.payload.Bytes())) {
    return base::Errorf("{}: EventEnvelope Payload is not valid JSON", contract);
  }
  return base::Ok();
}

CatalogueFault CatalogueFaultOf(const EventEnvelope& env, bool payload_valid) {
  if (env.durability != kEventDurabilityDurable) return CatalogueFault::kNone;
  auto kind = EventKindOf(env);
  if (!kind) return CatalogueFault::kUnknownType;
  if (EventInfo(*kind).object_payload && !env.payload.Empty() &&
      MalformedObject(env.payload.Bytes(), payload_valid)) {
    return CatalogueFault::kMalformedPayload;
  }
  return CatalogueFault::kNone;
}

base::Result<void> CatalogueError(const EventEnvelope& env, CatalogueFault fault) {
  switch (fault) {
    case CatalogueFault::kNone: return base::Ok();
    case CatalogueFault::kUnknownType:
      return base::Errorf("{}: unknown event type {} on event {}", ErrInvalidContract(),
                          base::Quote(env.type.String()), env.id);
    case CatalogueFault::kMalformedPayload:
      return base::Errorf("{}: payload of event {} ({}) must be a JSON object",
                          ErrInvalidContract(), env.id, env.type);
  }
  return base::Ok();
}

}  // namespace

base::Result<void> ValidateEventEnvelope(const EventEnvelope& env) {
  return CheckEnvelope(env, true);
}

base::Result<void> ValidateEventToStore(const EventEnvelope& env) {
  // A payload we wrote or checked ourselves is not scanned again.
  ORU_TRY(CheckEnvelope(env, !env.payload.KnownValid()));
  return CatalogueError(env, CatalogueFaultOf(env, true));
}

std::span<const EventTypeInfo> EventCatalogue() { return kCatalogue; }

const EventTypeInfo& EventInfo(EventKind kind) { return kCatalogue[static_cast<size_t>(kind)]; }

std::string_view EventTypeName(EventKind kind) { return EventInfo(kind).name; }

EventType ToEventType(EventKind kind) { return EventType(EventTypeName(kind)); }

std::optional<EventKind> ParseEventType(std::string_view name) {
  static const std::unordered_map<std::string_view, EventKind> by_name = [] {
    std::unordered_map<std::string_view, EventKind> m;
    for (const auto& info : kCatalogue) m.emplace(info.name, info.kind);
    return m;
  }();
  auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

CatalogueFault CheckEventCatalogue(const EventEnvelope& env) {
  return CatalogueFaultOf(env, env.payload.KnownValid());
}

base::Result<void> ValidateEventCatalogue(const EventEnvelope& env) {
  return CatalogueError(env, CatalogueFaultOf(env, env.payload.KnownValid()));
}

std::string MarshalCommandEnvelope(const CommandEnvelope& env) {
  std::string out = "{";
  Member(out, "id", env.id.String());
  Member(out, "session_id", env.session_id.String());
  if (!env.turn_id.Empty()) Member(out, "turn_id", env.turn_id.String());
  Member(out, "type", env.type.String());
  if (!env.payload.Empty()) RawMember(out, "payload", env.payload);
  out += "}";
  return out;
}

base::Result<CommandEnvelope> UnmarshalCommandEnvelope(std::string_view text) {
  return DecodeWithExactPayload<CommandEnvelope>(text, "command envelope");
}

std::string MarshalEventEnvelope(const EventEnvelope& env) {
  std::string out = "{";
  Member(out, "v", env.version);
  Member(out, "id", env.id.String());
  Member(out, "session_id", env.session_id.String());
  if (!env.turn_id.Empty()) Member(out, "turn_id", env.turn_id.String());
  if (!env.cycle_id.Empty()) Member(out, "cycle_id", env.cycle_id.String());
  if (!env.request_id.Empty()) Member(out, "request_id", env.request_id.String());
  if (env.seq != 0) Member(out, "seq", env.seq);
  Member(out, "type", env.type.String());
  Member(out, "durability", env.durability.String());
  Member(out, "ts", TimeText(env.timestamp));
  RawMember(out, "payload", env.payload);
  out += "}";
  return out;
}

base::Result<EventEnvelope> UnmarshalEventEnvelope(std::string_view text) {
  return DecodeWithExactPayload<EventEnvelope>(text, "event envelope");
}

void to_json(Json& j, const CommandEnvelope& v) {
  j = Json{{"id", v.id}, {"session_id", v.session_id}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  j["type"] = v.type;
  if (!v.payload.Empty()) j["payload"] = jsonutil::Raw(v.payload);
}

void from_json(const Json& j, CommandEnvelope& v) {
  jsonutil::RequireObject(j, "CommandEnvelope");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "type", v.type);
  GetRaw(j, "payload", v.payload);
}

void to_json(Json& j, const CommandAck& v) {
  j = Json{{"command_id", v.command_id}, {"accepted", v.accepted}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  if (v.applied_at != 0) j["applied_at"] = v.applied_at;
  if (!v.session_id.Empty()) j["session_id"] = v.session_id;
  if (!v.branch_id.Empty()) j["branch_id"] = v.branch_id;
  if (v.error) j["error"] = *v.error;
}

void from_json(const Json& j, CommandAck& v) {
  jsonutil::RequireObject(j, "CommandAck");
  Get(j, "command_id", v.command_id);
  Get(j, "accepted", v.accepted);
  Get(j, "turn_id", v.turn_id);
  Get(j, "applied_at", v.applied_at);
  Get(j, "session_id", v.session_id);
  Get(j, "branch_id", v.branch_id);
  Get(j, "error", v.error);
}

void to_json(Json& j, const EventEnvelope& v) {
  j = Json{{"v", v.version}, {"id", v.id}, {"session_id", v.session_id}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  if (!v.cycle_id.Empty()) j["cycle_id"] = v.cycle_id;
  if (!v.request_id.Empty()) j["request_id"] = v.request_id;
  if (v.seq != 0) j["seq"] = v.seq;
  j["type"] = v.type;
  j["durability"] = v.durability;
  j["ts"] = TimeText(v.timestamp);
  j["payload"] = jsonutil::Raw(v.payload);
}

void from_json(const Json& j, EventEnvelope& v) {
  jsonutil::RequireObject(j, "EventEnvelope");
  Get(j, "v", v.version);
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "request_id", v.request_id);
  Get(j, "seq", v.seq);
  Get(j, "type", v.type);
  Get(j, "durability", v.durability);
  GetTime(j, "ts", v.timestamp);
  GetRaw(j, "payload", v.payload);
}

void to_json(Json& j, const EventCursor& v) {
  j = Json{{"session_id", v.session_id}, {"after_seq", v.after_seq}};
}

void from_json(const Json& j, EventCursor& v) {
  jsonutil::RequireObject(j, "EventCursor");
  Get(j, "session_id", v.session_id);
  Get(j, "after_seq", v.after_seq);
}

}  // namespace oru::foundation::standard
