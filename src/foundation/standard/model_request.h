// The contract between the agent runtime and every language-model client: one request per
// cycle, answered by a stream of events that the runtime folds into an assistant message, plus
// the optional endpoint, catalogue and media interfaces a client may offer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/tool.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

using ToolChoiceMode = TypedString<struct ToolChoiceModeTag>;
inline constexpr ToolChoiceMode::Literal kToolChoiceAuto{"auto"};
inline constexpr ToolChoiceMode::Literal kToolChoiceNone{"none"};
inline constexpr ToolChoiceMode::Literal kToolChoiceRequired{"required"};
inline constexpr ToolChoiceMode::Literal kToolChoiceSpecific{"specific"};  // the tool named by Name

struct ToolChoice {
  ToolChoiceMode mode;
  std::string name;

  bool operator==(const ToolChoice&) const = default;
};

using ResponseFormatType = TypedString<struct ResponseFormatTypeTag>;
inline constexpr ResponseFormatType::Literal kResponseFormatText{"text"};
inline constexpr ResponseFormatType::Literal kResponseFormatJSONObject{"json_object"};
inline constexpr ResponseFormatType::Literal kResponseFormatJSONSchema{"json_schema"};

struct ResponseFormat {
  ResponseFormatType type;
  base::RawJson schema;  // for "json_schema"

  bool operator==(const ResponseFormat&) const = default;
};

struct ReasoningConfig {
  bool enabled = false;
  ReasoningEffort effort;
  std::optional<int64_t> budget_tokens;

  bool operator==(const ReasoningConfig&) const = default;
};

struct ModelRequest {
  int64_t estimated_prompt_tokens = 0;  // in memory only
  RequestID request_id;
  TurnID turn_id;
  CycleID cycle_id;
  SessionID session_id;
  Model model;
  ProtocolID protocol_id;
  std::vector<Content> system;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  ToolChoice tool_choice;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<int64_t> max_tokens;
  std::vector<std::string> stop_sequences;
  std::optional<ResponseFormat> response_format;
  ReasoningEffort reasoning_effort;
  std::optional<ReasoningConfig> reasoning;
  std::map<std::string, base::RawJson> extensions;  // provider-specific members passed through

  bool operator==(const ModelRequest&) const = default;
};

using ModelEventType = TypedString<struct ModelEventTypeTag>;
inline constexpr ModelEventType::Literal kModelEventTextDelta{"text_delta"};
inline constexpr ModelEventType::Literal kModelEventReasoningDelta{"reasoning_delta"};
inline constexpr ModelEventType::Literal kModelEventToolCallStart{"tool_call_start"};
inline constexpr ModelEventType::Literal kModelEventToolCallDelta{"tool_call_delta"};
inline constexpr ModelEventType::Literal kModelEventToolCallEnd{"tool_call_end"};
inline constexpr ModelEventType::Literal kModelEventUsage{"usage"};
inline constexpr ModelEventType::Literal kModelEventComplete{"complete"};

// A piece of one tool call; Index joins the fragments of one call.
struct ToolCallEvent {
  std::string id;
  std::string name;
  std::string arguments;  // a fragment of the argument text
  int index = 0;

  bool operator==(const ToolCallEvent&) const = default;
};

struct ModelEventData {
  std::string text;
  std::optional<ToolCallEvent> tool_call;
  std::optional<Usage> usage;
  std::optional<AssistantMessage> message;  // the whole reply, on "complete"
  StopReason stop_reason;

  bool operator==(const ModelEventData&) const = default;
};

struct ModelEvent {
  RequestID request_id;
  CycleID cycle_id;
  ModelEventType type;
  ModelEventData data;

  bool operator==(const ModelEvent&) const = default;
};

// How the runtime reports a stream that ended without a "complete" event and without output.
const base::Error& ErrStreamWithoutOutput();

// Receives the stream's items in order: an event, or an error that ends the stream. Returning
// false stops the stream early.
using ModelEventYield =
    std::function<bool(const ModelEvent& event, const std::optional<base::Error>& err)>;

// One request's answer. Events is consumed once; Close is called once the consumer is done.
class ModelStream {
 public:
  virtual ~ModelStream() = default;
  virtual void Events(const ModelEventYield& yield) = 0;
  virtual base::Result<void> Close() = 0;
};

// A model client. Stream returns a failure to start; later failures arrive through the stream.
// Serves many requests at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderID ID() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::unique_ptr<ModelStream>> Stream(const base::Context& ctx,
                                                            const ModelRequest& request) = 0;
};

// Optional interfaces, discovered on a provider with dynamic_cast.
class EndpointSource {
 public:
  virtual ~EndpointSource() = default;
  // The base address (shown after SanitizeEndpoint).
  virtual std::string Endpoint() const = 0;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual base::Result<std::vector<Model>> Models(const base::Context& ctx) = 0;
};

struct ImageReference {
  std::string data;
  std::string mime_type;
};

struct ImageRequest {
  std::string prompt;
  std::string size;
  std::string quality;
  int count = 0;
  std::vector<ImageReference> references;  // input images
  int64_t download_max_bytes = 0;          // for images returned by address
};

struct GeneratedImage {
  std::string data;
  std::string mime_type;
  std::string revised_prompt;
};

struct SpeechRequest {
  std::string text;
  std::string voice;
  std::string format;
  double speed = 0;
};

struct SpeechResult {
  std::string data;
  std::string mime_type;
  base::Duration duration{0};
};

struct TranscriptionRequest {
  std::string data;
  std::string mime_type;
  std::string file_name;
  std::string language;
  std::string prompt;
};

class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  virtual base::Result<std::vector<GeneratedImage>> GenerateImage(const base::Context& ctx,
                                                                  const Model& model,
                                                                  const MediaProtocol& protocol,
                                                                  const ImageRequest& request) = 0;
};

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  virtual base::Result<SpeechResult> Synthesize(const base::Context& ctx, const Model& model,
                                                const MediaProtocol& protocol,
                                                const SpeechRequest& request) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, const Model& model,
                                               const MediaProtocol& protocol,
                                               const TranscriptionRequest& request) = 0;
};

void to_json(nlohmann::json& j, const ToolChoice& v);
void from_json(const nlohmann::json& j, ToolChoice& v);
void to_json(nlohmann::json& j, const ResponseFormat& v);
void from_json(const nlohmann::json& j, ResponseFormat& v);
void to_json(nlohmann::json& j, const ReasoningConfig& v);
void from_json(const nlohmann::json& j, ReasoningConfig& v);
void to_json(nlohmann::json& j, const ModelRequest& v);
void from_json(const nlohmann::json& j, ModelRequest& v);
void to_json(nlohmann::json& j, const ToolCallEvent& v);
void from_json(const nlohmann::json& j, ToolCallEvent& v);
void to_json(nlohmann::json& j, const ModelEventData& v);
void from_json(const nlohmann::json& j, ModelEventData& v);
void to_json(nlohmann::json& j, const ModelEvent& v);
void from_json(const nlohmann::json& j, ModelEvent& v);

}  // namespace oru::foundation::standard
