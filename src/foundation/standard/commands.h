// The commands front ends send to an agent, the payload record of each, and the three services
// (commands, queries, event streams) through which front ends reach the agent runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/session.h"
#include "foundation/standard/subagent.h"

namespace oru::foundation::standard {

inline constexpr CommandType::Literal kCommandSubmitTurn{"submit_turn"};
inline constexpr CommandType::Literal kCommandWake{"wake"};
inline constexpr CommandType::Literal kCommandSteer{"steer"};
inline constexpr CommandType::Literal kCommandQueueFollowup{"queue_followup"};
inline constexpr CommandType::Literal kCommandSteerQueued{"steer_queued"};
inline constexpr CommandType::Literal kCommandCancelQueued{"cancel_queued"};
inline constexpr CommandType::Literal kCommandPause{"pause"};
inline constexpr CommandType::Literal kCommandResume{"resume"};
inline constexpr CommandType::Literal kCommandAbort{"abort"};
inline constexpr CommandType::Literal kCommandApprove{"approve"};
inline constexpr CommandType::Literal kCommandFork{"fork"};
inline constexpr CommandType::Literal kCommandClone{"clone"};
inline constexpr CommandType::Literal kCommandRewind{"rewind"};
inline constexpr CommandType::Literal kCommandCreateBranch{"create_branch"};
inline constexpr CommandType::Literal kCommandSwitchBranch{"switch_branch"};
inline constexpr CommandType::Literal kCommandSwitchModel{"switch_model"};
inline constexpr CommandType::Literal kCommandSetReasoning{"set_reasoning"};
inline constexpr CommandType::Literal kCommandCompactContext{"compact_context"};
inline constexpr CommandType::Literal kCommandGenerateMedia{"generate_media"};
inline constexpr CommandType::Literal kCommandUpdateProgress{"update_progress"};
inline constexpr CommandType::Literal kCommandSetGoal{"set_goal"};
inline constexpr CommandType::Literal kCommandBlockGoal{"block_goal"};
inline constexpr CommandType::Literal kCommandClearGoal{"clear_goal"};
inline constexpr CommandType::Literal kCommandPauseGoal{"pause_goal"};
inline constexpr CommandType::Literal kCommandResumeGoal{"resume_goal"};
inline constexpr CommandType::Literal kCommandCompleteGoal{"complete_goal"};

// The refusal of "update_progress" in a session without a task goal.
inline constexpr std::string_view kUpdateProgressRequiresGoal =
    "update_progress requires a task goal";

// Read limit of QueryService::Artifact when the caller gives none.
inline constexpr int64_t kDefaultArtifactReadLimit = 1048576;
// Room of an event subscription.
inline constexpr size_t kEventSubscriptionCapacity = 1024;

// Also the payload of "wake" and "queue_followup".
struct SubmitTurnPayload {
  std::string input;
  std::vector<ImageContent> images;
  std::optional<NodeOrigin> origin;  // where the input came from

  bool operator==(const SubmitTurnPayload&) const = default;
};

struct SteerPayload {
  std::string input;
  std::vector<ImageContent> images;

  bool operator==(const SteerPayload&) const = default;
};

// The id of the queued command a "steer_queued" or "cancel_queued" acts on.
struct SteerQueuedPayload {
  CommandID command_id;
  bool operator==(const SteerQueuedPayload&) const = default;
};

struct CancelQueuedPayload {
  CommandID command_id;
  bool operator==(const CancelQueuedPayload&) const = default;
};

struct AbortPayload {
  bool keep_queue = false;  // keep the queued follow-ups
  bool operator==(const AbortPayload&) const = default;
};

struct ForkPayload {
  NodeID from_node_id;
  bool operator==(const ForkPayload&) const = default;
};

struct RewindPayload {
  NodeID target_node;
  bool operator==(const RewindPayload&) const = default;
};

struct CreateBranchPayload {
  std::string name;
  NodeID from_node_id;
  bool operator==(const CreateBranchPayload&) const = default;
};

struct SwitchBranchPayload {
  BranchID branch_id;
  bool operator==(const SwitchBranchPayload&) const = default;
};

struct SwitchModelPayload {
  ModelRef model;
  bool operator==(const SwitchModelPayload&) const = default;
};

struct SetReasoningPayload {
  ReasoningEffort reasoning;
  bool operator==(const SetReasoningPayload&) const = default;
};

struct CompactContextPayload {
  std::string instructions;  // what the summary should keep
  bool operator==(const CompactContextPayload&) const = default;
};

struct GenerateMediaPayload {
  std::string capability;  // the media kind asked for
  std::string prompt;
  std::optional<ModelRef> model;  // absent: the configured default
  std::map<std::string, std::string> options;

  bool operator==(const GenerateMediaPayload&) const = default;
};

// "unsupported command: <type>" for a type outside the catalogue.
base::Result<void> ValidateCommandType(const CommandType& type);

// Payload decoders. Missing or malformed payloads fail with an error that is
// ErrInvalidContract by identity.
base::Result<SubmitTurnPayload> DecodeSubmitTurnPayload(const base::RawJson& raw);
// A follow-up must carry input.
base::Result<SubmitTurnPayload> DecodeFollowupPayload(const base::RawJson& raw);
base::Result<SteerPayload> DecodeSteerPayload(const base::RawJson& raw);
base::Result<SteerQueuedPayload> DecodeSteerQueuedPayload(const base::RawJson& raw);
base::Result<CancelQueuedPayload> DecodeCancelQueuedPayload(const base::RawJson& raw);
// The payload is optional.
base::Result<AbortPayload> DecodeAbortPayload(const base::RawJson& raw);
base::Result<ForkPayload> DecodeForkPayload(const base::RawJson& raw);
base::Result<RewindPayload> DecodeRewindPayload(const base::RawJson& raw);
base::Result<CreateBranchPayload> DecodeCreateBranchPayload(const base::RawJson& raw);
base::Result<SwitchBranchPayload> DecodeSwitchBranchPayload(const base::RawJson& raw);
// Accepts {"model": <ref>}, a bare model reference (text or object form) and
// {"provider": ..., "model": ...}, in that order; the first with a model id wins.
base::Result<ModelRef> DecodeSwitchModelPayload(const base::RawJson& raw);
base::Result<SetReasoningPayload> DecodeSetReasoningPayload(const base::RawJson& raw);
base::Result<CompactContextPayload> DecodeCompactContextPayload(const base::RawJson& raw);
base::Result<GenerateMediaPayload> DecodeGenerateMediaPayload(const base::RawJson& raw);

// Takes commands for the agents; a refusal is an ack with Accepted false, an error means no
// agent could take the command. Safe from any thread.
class CommandService {
 public:
  virtual ~CommandService() = default;
  virtual base::Result<CommandAck> Execute(const base::Context& ctx,
                                           const CommandEnvelope& command) = 0;
};

// Reads a session's state. Safe from any thread.
class QueryService {
 public:
  virtual ~QueryService() = default;
  virtual base::Result<RuntimeProjection> Projection(const base::Context& ctx,
                                                     const SessionID& session) = 0;
  virtual base::Result<SessionTreeView> SessionTree(const base::Context& ctx,
                                                    const SessionID& session) = 0;
  virtual base::Result<std::vector<SubagentView>> Subagents(const base::Context& ctx,
                                                            const SessionID& session) = 0;
  // A limit below 1 reads at most kDefaultArtifactReadLimit bytes.
  virtual base::Result<std::string> Artifact(const base::Context& ctx, const ArtifactID& id,
                                             int64_t offset, int64_t limit) = 0;
};

// Streams a session's durable events after a sequence number merged with its transient events
// as they are published; the channel holds kEventSubscriptionCapacity envelopes and closes when
// ctx ends. Safe from any thread.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual base::Result<std::shared_ptr<base::Channel<EventEnvelope>>> Subscribe(
      const base::Context& ctx, const SessionID& session, uint64_t after_seq) = 0;
};

void to_json(nlohmann::json& j, const SubmitTurnPayload& v);
void from_json(const nlohmann::json& j, SubmitTurnPayload& v);
void to_json(nlohmann::json& j, const SteerPayload& v);
void from_json(const nlohmann::json& j, SteerPayload& v);
void to_json(nlohmann::json& j, const SteerQueuedPayload& v);
void from_json(const nlohmann::json& j, SteerQueuedPayload& v);
void to_json(nlohmann::json& j, const CancelQueuedPayload& v);
void from_json(const nlohmann::json& j, CancelQueuedPayload& v);
void to_json(nlohmann::json& j, const AbortPayload& v);
void from_json(const nlohmann::json& j, AbortPayload& v);
void to_json(nlohmann::json& j, const ForkPayload& v);
void from_json(const nlohmann::json& j, ForkPayload& v);
void to_json(nlohmann::json& j, const RewindPayload& v);
void from_json(const nlohmann::json& j, RewindPayload& v);
void to_json(nlohmann::json& j, const CreateBranchPayload& v);
void from_json(const nlohmann::json& j, CreateBranchPayload& v);
void to_json(nlohmann::json& j, const SwitchBranchPayload& v);
void from_json(const nlohmann::json& j, SwitchBranchPayload& v);
void to_json(nlohmann::json& j, const SwitchModelPayload& v);
void from_json(const nlohmann::json& j, SwitchModelPayload& v);
void to_json(nlohmann::json& j, const SetReasoningPayload& v);
void from_json(const nlohmann::json& j, SetReasoningPayload& v);
void to_json(nlohmann::json& j, const CompactContextPayload& v);
void from_json(const nlohmann::json& j, CompactContextPayload& v);
void to_json(nlohmann::json& j, const GenerateMediaPayload& v);
void from_json(const nlohmann::json& j, GenerateMediaPayload& v);

}  // namespace oru::foundation::standard
