/*
 * Turns the raw JSON payload of a command into its typed record, and the records back into JSON.
 * Most decoders go through Decode, which parses the text and then converts it with the from_json
 * functions at the end; rules on content, such as a required id, are checked after that.
 * DecodeSwitchModelPayload parses for itself because it accepts several shapes. Failures come back
 * as a base::Result, and nothing here keeps state between calls.
 */
#include "foundation/standard/commands.h"

#include "base/json_decode.h"
#include "foundation/standard/json_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {

namespace {

// Builds the refusal for a payload that breaks a rule of its command, with the given message on
// top of ErrInvalidContract.
base::Error Refuse(std::string_view message) {
  return ErrInvalidContract().WrapAs(std::string(message));
}

// Emptiness is tested before parsing so that a missing payload is reported as "steer payload is
// required" and not as a syntax error.
base::Result<nlohmann::json> ParsePayload(const base::RawJson& raw, std::string_view what) {
  if (raw.Empty()) return Refuse(fmt::format("{} payload is required", what));
  auto j = raw.Parse();
  // ErrInvalidContract goes in as an error and not as text, so that callers can still recognise it
  // by identity.
  if (!j) return base::Errorf("{}: invalid {} payload: {}", ErrInvalidContract(), what, j.error());
  return std::move(*j);
}

// Fails in two stages, first on the syntax and then on the conversion to T. The name in what
// serves the messages only and does not affect decoding.
template <typename T>
base::Result<T> Decode(const base::RawJson& raw, std::string_view what) {
  auto j = ORU_TRY(ParsePayload(raw, what));
  auto decoded = base::FromJson<T>(j);
  if (!decoded) {
    return base::Errorf("{}: invalid {} payload: {}", ErrInvalidContract(), what,
                        decoded.error().Message());
  }
  return decoded;
}

using jsonutil::PutList;

// Gives an empty string for a missing key and for a value that is not text, so {"provider": 5}
// reads as no provider. It also gives one when j is not an object, since find then returns end().
std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Compares against a list written out by hand, so a new command constant is refused until it is
// added here too. Unlike the payload errors, this one is not built on ErrInvalidContract.
base::Result<void> ValidateCommandType(const CommandType& type) {
  for (CommandType::Literal known :
       {kCommandSubmitTurn, kCommandWake, kCommandSteer, kCommandQueueFollowup, kCommandSteerQueued,
        kCommandCancelQueued, kCommandPause, kCommandResume, kCommandAbort, kCommandApprove,
        kCommandFork, kCommandClone, kCommandRewind, kCommandCreateBranch, kCommandSwitchBranch,
        kCommandSwitchModel, kCommandSetReasoning, kCommandCompactContext, kCommandGenerateMedia,
        kCommandUpdateProgress, kCommandSetGoal, kCommandBlockGoal, kCommandClearGoal,
        kCommandPauseGoal, kCommandResumeGoal, kCommandCompleteGoal}) {
    if (type == known) return base::Ok();
  }
  return base::Errorf("unsupported command: {}", type.String());
}

// Adds no check on the input, so an empty one is not refused here as it is for a follow-up.
base::Result<SubmitTurnPayload> DecodeSubmitTurnPayload(const base::RawJson& raw) {
  return Decode<SubmitTurnPayload>(raw, "submit_turn");
}

// The first check gives an absent payload the same message as an empty input, where Decode would
// say "queue_followup payload is required". Images do not make up for missing input.
base::Result<SubmitTurnPayload> DecodeFollowupPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("follow-up input is required");
  auto p = ORU_TRY(Decode<SubmitTurnPayload>(raw, "queue_followup"));
  if (p.input.empty()) return Refuse("follow-up input is required");
  return p;
}

base::Result<SteerPayload> DecodeSteerPayload(const base::RawJson& raw) {
  return Decode<SteerPayload>(raw, "steer");
}

// An absent payload and an empty id such as {"command_id": ""} get the same message. Whether the
// id names a queued command is not checked here.
base::Result<SteerQueuedPayload> DecodeSteerQueuedPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("command_id is required");
  auto p = ORU_TRY(Decode<SteerQueuedPayload>(raw, "steer_queued"));
  if (p.command_id.Empty()) return Refuse("command_id is required");
  return p;
}

base::Result<CancelQueuedPayload> DecodeCancelQueuedPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("command_id is required");
  auto p = ORU_TRY(Decode<CancelQueuedPayload>(raw, "cancel_queued"));
  if (p.command_id.Empty()) return Refuse("command_id is required");
  return p;
}

// Without a payload the abort takes the defaults, so keep_queue is false.
base::Result<AbortPayload> DecodeAbortPayload(const base::RawJson& raw) {
  if (raw.Empty() || raw.IsNull()) return AbortPayload{};
  return Decode<AbortPayload>(raw, "abort");
}

// Without a payload from_node_id stays empty, the same state to_json writes by leaving the key
// out.
base::Result<ForkPayload> DecodeForkPayload(const base::RawJson& raw) {
  if (raw.Empty() || raw.IsNull()) return ForkPayload{};
  return Decode<ForkPayload>(raw, "fork");
}

base::Result<RewindPayload> DecodeRewindPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("rewind requires a target node");
  auto p = ORU_TRY(Decode<RewindPayload>(raw, "rewind"));
  if (p.target_node.Empty()) return Refuse("rewind requires a target node");
  return p;
}

// Only the name is required; an empty from_node_id passes through to the caller.
base::Result<CreateBranchPayload> DecodeCreateBranchPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("create_branch requires a name");
  auto p = ORU_TRY(Decode<CreateBranchPayload>(raw, "create_branch"));
  if (p.name.empty()) return Refuse("create_branch requires a name");
  return p;
}

base::Result<SwitchBranchPayload> DecodeSwitchBranchPayload(const base::RawJson& raw) {
  if (raw.Empty()) return Refuse("switch_branch requires a branch ID");
  auto p = ORU_TRY(Decode<SwitchBranchPayload>(raw, "switch_branch"));
  if (p.branch_id.Empty()) return Refuse("switch_branch requires a branch ID");
  return p;
}

// Tries the accepted shapes from the most specific to the loosest and treats a failed reading as a
// reason to try the next. Every failure ends in the same message, so the parser's own error is
// dropped.
base::Result<ModelRef> DecodeSwitchModelPayload(const base::RawJson& raw) {
  constexpr std::string_view kInvalid = "switch_model requires a valid model reference";
  if (raw.Empty()) return Refuse(kInvalid);
  auto parsed = raw.Parse();
  if (!parsed) return Refuse(kInvalid);
  const nlohmann::json& j = *parsed;

  if (j.is_object() && j.contains("model")) {
    if (auto ref = base::FromJson<ModelRef>(j.at("model")); ref && !ref->model_id.Empty()) {
      // {"provider": "p", "model": "m"} also reads as a payload whose model is the bare
      // text "m"; keep the provider it names instead of dropping it.
      if (ref->provider_id.Empty()) ref->provider_id = ProviderID(StringMember(j, "provider"));
      return std::move(*ref);
    }
  }
  // Also reached when a "model" member was present but gave no model id, so the whole value gets a
  // second chance as a reference.
  if (auto ref = base::FromJson<ModelRef>(j); ref && !ref->model_id.Empty()) return std::move(*ref);
  // Takes the two members as plain text without the ModelRef conversion. A missing provider is
  // accepted here, a missing model is not.
  if (j.is_object()) {
    ModelRef ref{ProviderID(StringMember(j, "provider")), ModelID(StringMember(j, "model"))};
    if (!ref.model_id.Empty()) return ref;
  }
  return Refuse(kInvalid);
}

// Does not use ORU_TRY, because a decoding error is to be replaced by the fixed message. The test
// of p must come first, as p->reasoning exists only after a successful decode.
base::Result<SetReasoningPayload> DecodeSetReasoningPayload(const base::RawJson& raw) {
  constexpr std::string_view kInvalid = "set_reasoning requires a valid reasoning effort";
  if (raw.Empty()) return Refuse(kInvalid);
  auto p = Decode<SetReasoningPayload>(raw, "set_reasoning");
  if (!p || !IsValid(p->reasoning)) return Refuse(kInvalid);
  return p;
}

// Without a payload the instructions stay empty.
base::Result<CompactContextPayload> DecodeCompactContextPayload(const base::RawJson& raw) {
  if (raw.Empty() || raw.IsNull()) return CompactContextPayload{};
  return Decode<CompactContextPayload>(raw, "compact_context");
}

base::Result<GenerateMediaPayload> DecodeGenerateMediaPayload(const base::RawJson& raw) {
  return Decode<GenerateMediaPayload>(raw, "generate_media");
}

// Writes the input even when it is empty, but the origin only when it is set.
void to_json(nlohmann::json& j, const SubmitTurnPayload& v) {
  j = nlohmann::json{{"input", v.input}};
  PutList(j, "images", v.images);
  if (v.origin) j["origin"] = *v.origin;
}

// The keys must match those in to_json above; a key renamed on one side only would lose its field
// on a round trip.
void from_json(const nlohmann::json& j, SubmitTurnPayload& v) {
  using namespace jsonutil;
  RequireObject(j, "submit_turn payload");
  Get(j, "input", v.input);
  Get(j, "images", v.images);
  Get(j, "origin", v.origin);
}

void to_json(nlohmann::json& j, const SteerPayload& v) {
  j = nlohmann::json{{"input", v.input}};
  PutList(j, "images", v.images);
}

void from_json(const nlohmann::json& j, SteerPayload& v) {
  using namespace jsonutil;
  RequireObject(j, "steer payload");
  Get(j, "input", v.input);
  Get(j, "images", v.images);
}

void to_json(nlohmann::json& j, const SteerQueuedPayload& v) {
  j = nlohmann::json{{"command_id", v.command_id}};
}

void from_json(const nlohmann::json& j, SteerQueuedPayload& v) {
  jsonutil::RequireObject(j, "steer_queued payload");
  jsonutil::Get(j, "command_id", v.command_id);
}

void to_json(nlohmann::json& j, const CancelQueuedPayload& v) {
  j = nlohmann::json{{"command_id", v.command_id}};
}

void from_json(const nlohmann::json& j, CancelQueuedPayload& v) {
  jsonutil::RequireObject(j, "cancel_queued payload");
  jsonutil::Get(j, "command_id", v.command_id);
}

// Starts from an explicit object because a default nlohmann::json is null: a record with nothing
// set must come out as {}.
void to_json(nlohmann::json& j, const AbortPayload& v) {
  j = nlohmann::json::object();
  if (v.keep_queue) j["keep_queue"] = true;
}

void from_json(const nlohmann::json& j, AbortPayload& v) {
  jsonutil::RequireObject(j, "abort payload");
  jsonutil::Get(j, "keep_queue", v.keep_queue);
}

void to_json(nlohmann::json& j, const ForkPayload& v) {
  j = nlohmann::json::object();
  if (!v.from_node_id.Empty()) j["from_node_id"] = v.from_node_id;
}

void from_json(const nlohmann::json& j, ForkPayload& v) {
  jsonutil::RequireObject(j, "fork payload");
  jsonutil::Get(j, "from_node_id", v.from_node_id);
}

void to_json(nlohmann::json& j, const RewindPayload& v) {
  j = nlohmann::json{{"target_node", v.target_node}};
}

void from_json(const nlohmann::json& j, RewindPayload& v) {
  jsonutil::RequireObject(j, "rewind payload");
  jsonutil::Get(j, "target_node", v.target_node);
}

// The name is written even when empty, though DecodeCreateBranchPayload would refuse such a
// payload.
void to_json(nlohmann::json& j, const CreateBranchPayload& v) {
  j = nlohmann::json{{"name", v.name}};
  if (!v.from_node_id.Empty()) j["from_node_id"] = v.from_node_id;
}

void from_json(const nlohmann::json& j, CreateBranchPayload& v) {
  jsonutil::RequireObject(j, "create_branch payload");
  jsonutil::Get(j, "name", v.name);
  jsonutil::Get(j, "from_node_id", v.from_node_id);
}

void to_json(nlohmann::json& j, const SwitchBranchPayload& v) {
  j = nlohmann::json{{"branch_id", v.branch_id}};
}

void from_json(const nlohmann::json& j, SwitchBranchPayload& v) {
  jsonutil::RequireObject(j, "switch_branch payload");
  jsonutil::Get(j, "branch_id", v.branch_id);
}

// Nests the reference under "model", the shape DecodeSwitchModelPayload tries first.
void to_json(nlohmann::json& j, const SwitchModelPayload& v) {
  j = nlohmann::json{{"model", v.model}};
}

// Reads the nested shape only. DecodeSwitchModelPayload does not come through here, so a change to
// the accepted shapes belongs there.
void from_json(const nlohmann::json& j, SwitchModelPayload& v) {
  jsonutil::RequireObject(j, "switch_model payload");
  jsonutil::Get(j, "model", v.model);
}

void to_json(nlohmann::json& j, const SetReasoningPayload& v) {
  j = nlohmann::json{{"reasoning", v.reasoning}};
}

// Does not judge the effort; DecodeSetReasoningPayload does that with IsValid once the record is
// filled.
void from_json(const nlohmann::json& j, SetReasoningPayload& v) {
  jsonutil::RequireObject(j, "set_reasoning payload");
  jsonutil::Get(j, "reasoning", v.reasoning);
}

void to_json(nlohmann::json& j, const CompactContextPayload& v) {
  j = nlohmann::json::object();
  if (!v.instructions.empty()) j["instructions"] = v.instructions;
}

void from_json(const nlohmann::json& j, CompactContextPayload& v) {
  jsonutil::RequireObject(j, "compact_context payload");
  jsonutil::Get(j, "instructions", v.instructions);
}

// An unset model is left out, not written as null, and empty options are left out as well.
void to_json(nlohmann::json& j, const GenerateMediaPayload& v) {
  j = nlohmann::json{{"capability", v.capability}, {"prompt", v.prompt}};
  if (v.model) j["model"] = *v.model;
  if (!v.options.empty()) j["options"] = v.options;
}

// Neither this nor DecodeGenerateMediaPayload tests capability or prompt for emptiness, so a
// caller that needs them filled must check.
void from_json(const nlohmann::json& j, GenerateMediaPayload& v) {
  using namespace jsonutil;
  RequireObject(j, "generate_media payload");
  Get(j, "capability", v.capability);
  Get(j, "prompt", v.prompt);
  Get(j, "model", v.model);
  Get(j, "options", v.options);
}

}  // namespace oru::foundation::standard
