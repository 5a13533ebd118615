// The description of a language model: provider, protocol, capabilities, limits, rates, modes
// and the wire quirks of OpenAI-compatible endpoints; user overrides and validation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

// Empty for chat models.
using ModelKind = TypedString<struct ModelKindTag>;
inline constexpr ModelKind::Literal kModelKindChat{""};
inline constexpr ModelKind::Literal kModelKindImage{"image"};
inline constexpr ModelKind::Literal kModelKindSpeech{"speech"};
inline constexpr ModelKind::Literal kModelKindTranscription{"transcription"};

// A media capability as named in configuration and commands.
using Capability = TypedString<struct CapabilityTag>;
inline constexpr Capability::Literal kCapabilityImage{"image"};
inline constexpr Capability::Literal kCapabilitySpeech{"speech"};
inline constexpr Capability::Literal kCapabilityTranscribe{"transcribe"};

using MediaProtocol = TypedString<struct MediaProtocolTag>;
inline constexpr MediaProtocol::Literal kMediaProtocolTencentASR{"tencent-asr"};
inline constexpr MediaProtocol::Literal kMediaProtocolAzureImages{"azure-images"};
inline constexpr MediaProtocol::Literal kMediaProtocolOpenAIImages{"openai-images"};
inline constexpr MediaProtocol::Literal kMediaProtocolOpenAISpeech{"openai-speech"};
inline constexpr MediaProtocol::Literal kMediaProtocolOpenRouterImages{"openrouter-images"};
inline constexpr MediaProtocol::Literal kMediaProtocolGoogleGeminiImage{"google-gemini-image"};
inline constexpr MediaProtocol::Literal kMediaProtocolGoogleVertexImage{"google-vertex-image"};
inline constexpr MediaProtocol::Literal kMediaProtocolGoogleGeminiSpeech{"google-gemini-speech"};
inline constexpr MediaProtocol::Literal kMediaProtocolOpenAITranscription{"openai-transcription"};

using ReasoningEffort = TypedString<struct ReasoningEffortTag>;
inline constexpr ReasoningEffort::Literal kReasoningEffortOff{"off"};
inline constexpr ReasoningEffort::Literal kReasoningEffortMinimal{"minimal"};
inline constexpr ReasoningEffort::Literal kReasoningEffortLow{"low"};
inline constexpr ReasoningEffort::Literal kReasoningEffortMedium{"medium"};
inline constexpr ReasoningEffort::Literal kReasoningEffortHigh{"high"};
inline constexpr ReasoningEffort::Literal kReasoningEffortXHigh{"xhigh"};
inline constexpr ReasoningEffort::Literal kReasoningEffortMax{"max"};

using HistoryOwnership = TypedString<struct HistoryOwnershipTag>;
inline constexpr HistoryOwnership::Literal kHistoryOwnershipLocal{"local"};

inline constexpr std::string_view kDefaultProtocolID = "openai-chat-completions";

struct ReasoningOption {
  std::string type;  // "effort" names a list of effort levels
  std::vector<std::string> values;
  int64_t min = 0;
  int64_t max = 0;

  bool operator==(const ReasoningOption&) const = default;
};

struct ModelCapabilities {
  std::string interleaved_field;
  std::vector<ReasoningOption> reasoning_options;
  bool streaming = false;
  bool tools = false;
  bool parallel_tools = false;
  bool tool_choice = false;
  bool structured_output = false;
  bool system_prompt = false;
  bool prompt_caching = false;
  bool usage_streaming = false;
  bool continuation = false;
  bool reasoning = false;
  bool temperature = false;
  bool image_input = false;
  bool audio_input = false;
  bool video_input = false;
  bool pdf_input = false;
  bool file_input = false;
  bool image_output = false;
  bool audio_output = false;
  bool attachment = false;
  bool open_weights = false;

  // Nothing is known.
  bool IsZero() const;
  // With reasoning on: the values of the first "effort" option that has values.
  std::optional<std::vector<std::string>> ThinkingLevels() const;
  bool operator==(const ModelCapabilities&) const = default;
};

struct ModelMode {
  std::string id;
  std::optional<ModelCostRates> cost;
  std::map<std::string, base::RawJson> body;  // merged into the request body

  bool operator==(const ModelMode&) const = default;
};

// Wire quirks of an OpenAI-compatible endpoint; an absent flag differs from false.
struct ModelCompat {
  std::optional<bool> supports_developer_role;
  std::optional<bool> supports_reasoning_effort;
  std::optional<bool> supports_usage_in_streaming;
  std::string max_tokens_field;
  std::optional<bool> supports_store;
  std::optional<bool> requires_reasoning_content_on_assistant_messages;
  std::optional<bool> requires_thinking_signature;
  std::string thinking_format;
  // An entry without value means the level is not to be sent.
  std::map<std::string, std::optional<std::string>> thinking_level_map;
  std::optional<bool> supports_strict_mode;
  std::optional<bool> supports_long_cache_retention;
  std::string cache_control_format;

  bool DeveloperRole() const { return supports_developer_role.value_or(false); }
  bool ReasoningEffort() const { return supports_reasoning_effort.value_or(true); }
  bool UsageInStreaming() const { return supports_usage_in_streaming.value_or(true); }
  bool Store() const { return supports_store.value_or(true); }
  bool ReasoningContentRequired() const {
    return requires_reasoning_content_on_assistant_messages.value_or(false);
  }
  bool StrictMode() const { return supports_strict_mode.value_or(false); }
  // "max_completion_tokens" unless the field is exactly "max_tokens".
  std::string MaxTokensFieldName() const;
  // The level to send and whether to send one.
  std::pair<std::string, bool> MapThinkingLevel(std::string_view level) const;

  bool operator==(const ModelCompat&) const = default;
};

struct Model {
  ModelRef ref;
  ProtocolID protocol_id;
  ModelKind kind;
  MediaProtocol media_protocol;
  std::string display_name;
  std::string family;
  std::string description;
  std::string status;  // "deprecated" marks a deprecated model
  std::string endpoint;
  std::vector<ModelMode> modes;
  std::string default_mode;
  std::string knowledge_cutoff;
  std::string release_date;
  std::string last_updated;
  int64_t context_window = 0;
  int64_t max_input = 0;
  int64_t max_output = 0;
  ModelCapabilities capabilities;
  std::optional<ModelCostRates> cost_rates;
  std::optional<ModelCompat> compat;

  bool Deprecated() const { return status == "deprecated"; }
  // The body and the rates of the mode in force, when one is.
  const std::map<std::string, base::RawJson>* ModePatch() const;
  const ModelCostRates* ModeCostRates() const;
  Model Clone() const { return *this; }
  bool operator==(const Model&) const = default;
};

struct ModelCapabilityOverride {
  std::optional<bool> streaming;
  std::optional<bool> tools;
  std::optional<bool> parallel_tools;
  std::optional<bool> tool_choice;
  std::optional<bool> structured_output;
  std::optional<bool> system_prompt;
  std::optional<bool> prompt_caching;
  std::optional<bool> usage_streaming;
  std::optional<bool> continuation;
  std::optional<bool> reasoning;
  std::optional<bool> temperature;
  std::optional<bool> image_input;
  std::optional<bool> audio_input;
  std::optional<bool> video_input;
  std::optional<bool> pdf_input;
  std::optional<bool> file_input;
  std::optional<bool> image_output;
  std::optional<bool> audio_output;
  std::optional<bool> attachment;
  std::optional<bool> open_weights;

  bool operator==(const ModelCapabilityOverride&) const = default;
};

// One model's entry in a provider's configuration.
struct ModelOverride {
  std::string display_name;
  std::optional<int64_t> context_window;
  std::optional<int64_t> max_input;
  std::optional<int64_t> max_output;
  std::optional<ModelCapabilityOverride> capabilities;
  std::optional<ModelCostRates> cost_rates;
  std::string mode;

  bool operator==(const ModelOverride&) const = default;
};

// The model settings with which a cycle or a subagent calls a model.
struct ModelSnapshot {
  Model model;
  HistoryOwnership history_ownership;
  ReasoningEffort reasoning;
  int64_t max_parallel_tool_calls = 0;
  bool strict_schema = false;

  bool operator==(const ModelSnapshot&) const = default;
};

// One of the seven effort values (empty is not valid).
bool IsValid(const ReasoningEffort& effort);
// One of the nine media protocols.
bool Valid(const MediaProtocol& protocol);
// The model kind serving a media capability, if the capability is known.
std::optional<ModelKind> ModelKindOf(const Capability& capability);

ModelCapabilities FallbackModelCapabilities();
// The description of a model no catalogue knows.
Model FallbackModel(const ModelRef& ref, const ProtocolID& protocol_id);
ModelCapabilities ResolveCapabilities(const ModelCapabilities& caps,
                                      const ModelCapabilityOverride& override_caps);
Model ResolveModel(const Model& model, const ProtocolID& protocol_id,
                   const ModelOverride& override_entry);
// The URL without user information and fragment; empty when empty or unparsable.
std::string SanitizeEndpoint(std::string_view endpoint);
// The public base address of a protocol, or empty.
std::string DefaultProtocolEndpoint(const ProtocolID& protocol_id);
// First failed rule as an error wrapping ErrInvalidContract.
base::Result<void> ValidateModel(const Model& model);

void to_json(nlohmann::json& j, const ReasoningOption& v);
void from_json(const nlohmann::json& j, ReasoningOption& v);
void to_json(nlohmann::json& j, const ModelCapabilities& v);
void from_json(const nlohmann::json& j, ModelCapabilities& v);
void to_json(nlohmann::json& j, const ModelMode& v);
void from_json(const nlohmann::json& j, ModelMode& v);
void to_json(nlohmann::json& j, const ModelCompat& v);
void from_json(const nlohmann::json& j, ModelCompat& v);
void to_json(nlohmann::json& j, const Model& v);
void from_json(const nlohmann::json& j, Model& v);
void to_json(nlohmann::json& j, const ModelCapabilityOverride& v);
void from_json(const nlohmann::json& j, ModelCapabilityOverride& v);
void to_json(nlohmann::json& j, const ModelOverride& v);
void from_json(const nlohmann::json& j, ModelOverride& v);
void to_json(nlohmann::json& j, const ModelSnapshot& v);
void from_json(const nlohmann::json& j, ModelSnapshot& v);

}  // namespace oru::foundation::standard
