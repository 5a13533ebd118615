// Command and event envelopes: the one wrapping in which commands reach an agent and in which
// everything an agent does is told to the rest of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {

// Values and payloads live with the command types.
using CommandType = TypedString<struct CommandTypeTag>;
// Values are the session store's event catalogue ("session_created", ...).
using EventType = TypedString<struct EventTypeTag>;

using EventDurability = TypedString<struct EventDurabilityTag>;
inline constexpr EventDurability::Literal kEventDurabilityDurable{"durable"};
inline constexpr EventDurability::Literal kEventDurabilityTransient{"transient"};

// The version of every envelope the program makes.
inline constexpr int kEventEnvelopeVersion = 1;

struct CommandEnvelope {
  CommandID id;
  SessionID session_id;
  TurnID turn_id;
  CommandType type;
  base::RawJson payload;  // empty when the type has none

  CommandEnvelope Clone() const { return *this; }
  bool operator==(const CommandEnvelope&) const = default;
};

struct CommandAck {
  CommandID command_id;
  bool accepted = false;
  TurnID turn_id;
  uint64_t applied_at = 0;  // durable sequence number at which the command took effect
  SessionID session_id;     // a session the command produced (fork, clone)
  BranchID branch_id;
  std::optional<StructuredError> error;

  bool operator==(const CommandAck&) const = default;
};

struct EventEnvelope {
  int version = 0;
  EventID id;
  SessionID session_id;
  TurnID turn_id;
  CycleID cycle_id;
  RequestID request_id;
  uint64_t seq = 0;  // 0 for transient events
  NodeID node_id;    // in memory only, never serialised
  EventType type;
  EventDurability durability;
  Time timestamp = base::ZeroTime();
  base::RawJson payload;

  EventEnvelope Clone() const { return *this; }
  bool operator==(const EventEnvelope&) const = default;
};

// Where a reader stands in a session's durable log: it receives events with seq > after_seq.
struct EventCursor {
  SessionID session_id;
  uint64_t after_seq = 0;

  bool operator==(const EventCursor&) const = default;
};

// The contract check applied to every envelope before it is stored. Failures wrap
// ErrInvalidContract.
base::Result<void> ValidateEventEnvelope(const EventEnvelope& env);

// The event types the session store knows, in the order of its catalogue. A switch over this
// enum is how code acts on an event type, so that -Wswitch names a type nobody handles.
enum class EventKind : uint8_t {
  // session and tree
  kSessionCreated,
  kNodeCreated,
  kBranchCreated,
  kBranchHeadMoved,
  kBranchSwitched,
  kSessionCopied,
  kSessionRenamed,
  // messages
  kUserMessageCommitted,
  kAssistantMessageCommitted,
  // turns and cycles
  kTurnStarted,
  kTurnPaused,
  kTurnResumed,
  kTurnCompleted,
  kTurnFailed,
  kTurnAborted,
  kCycleStarted,
  kCycleCompleted,
  // tool executions
  kToolExecutionStarted,
  kToolExecutionCompleted,
  kToolExecutionFailed,
  kToolExecutionUncertain,
  kToolResultCommitted,
  // queued input
  kSteeringQueued,
  kSteeringInjected,
  kSteeringCancelled,
  kFollowupQueued,
  kFollowupConsumed,
  kFollowupCancelled,
  // approvals
  kApprovalRequested,
  kApprovalResolved,
  // task and progress
  kTaskProgressUpdated,
  kTaskStateUpdated,
  kTaskEvidenceUpdated,
  kTodoUpdated,
  kDeliverablesPresented,
  kGoalChanged,
  kPlanModeChanged,
  kProcessStateChanged,
  kProgressUpdated,
  // checkpoints and compaction
  kCheckpointSaved,
  kCompactionCreated,
  // delegation
  kDelegationPolicy,
  kSubagentScope,
  kSubagentResult,
  kSubagentStarted,
  kSubagentSettled,
  kSubagentRemote,
  // model settings
  kModelSwitched,
  kReasoningChanged,
  // browser and desktop
  kBrowserSessionConnected,
  kBrowserTabOpened,
  kBrowserNavigated,
  kBrowserActionCompleted,
  kBrowserDownloadCompleted,
  kBrowserUploadCompleted,
  kBrowserSessionDisconnected,
  kComputerActionCompleted,
  // live stream
  kModelTextDelta,
  kReasoningDelta,
  kToolOutputDelta,
  kProgressTick,
  kProviderRetrying,
  kProviderHealth,
  kRuntimeNotification,
  kTaskStatusChanged,
  kTaskEvidenceChanged,
  kBudgetUpdated,
  kFinalizationStarted,
};

// One row of the catalogue.
struct EventTypeInfo {
  EventKind kind;
  std::string_view name;     // the wire name, the envelope's Type
  std::string_view payload;  // the payload record; empty when the type has none of its own
  bool durable;              // whether its producers store it (the envelope still decides)
  bool object_payload;       // whether a non-empty payload must be a JSON object
};

// Every known type, in enum order.
std::span<const EventTypeInfo> EventCatalogue();
const EventTypeInfo& EventInfo(EventKind kind);
std::string_view EventTypeName(EventKind kind);
EventType ToEventType(EventKind kind);
// The kind of a wire name; nullopt for a name the catalogue lacks.
std::optional<EventKind> ParseEventType(std::string_view name);
inline std::optional<EventKind> EventKindOf(const EventEnvelope& env) {
  return ParseEventType(env.type.String());
}
inline bool IsEventKind(const EventEnvelope& env, EventKind kind) {
  return env.type.String() == EventTypeName(kind);
}

// What the catalogue says of an event before it is stored or folded.
enum class CatalogueFault : uint8_t {
  kNone,
  kUnknownType,       // a durable event whose type the catalogue lacks
  kMalformedPayload,  // a non-empty payload that must be a JSON object and is not one
};
// Looks at durable events only; every other event is kNone.
CatalogueFault CheckEventCatalogue(const EventEnvelope& env);
// CheckEventCatalogue as an error wrapping ErrInvalidContract; every store of a durable event
// runs it, since a stored event the catalogue refuses makes its session unopenable.
base::Result<void> ValidateEventCatalogue(const EventEnvelope& env);
// ValidateEventEnvelope then ValidateEventCatalogue, reading the payload once.
base::Result<void> ValidateEventToStore(const EventEnvelope& env);

// Text forms that splice the payload in as its exact bytes (the JSON-value forms below go
// through the JSON library, which may reorder members of the payload).
std::string MarshalCommandEnvelope(const CommandEnvelope& env);
base::Result<CommandEnvelope> UnmarshalCommandEnvelope(std::string_view text);
std::string MarshalEventEnvelope(const EventEnvelope& env);
base::Result<EventEnvelope> UnmarshalEventEnvelope(std::string_view text);

void to_json(nlohmann::json& j, const CommandEnvelope& v);
void from_json(const nlohmann::json& j, CommandEnvelope& v);
void to_json(nlohmann::json& j, const CommandAck& v);
void from_json(const nlohmann::json& j, CommandAck& v);
void to_json(nlohmann::json& j, const EventEnvelope& v);
void from_json(const nlohmann::json& j, EventEnvelope& v);
void to_json(nlohmann::json& j, const EventCursor& v);
void from_json(const nlohmann::json& j, EventCursor& v);

}  // namespace oru::foundation::standard
