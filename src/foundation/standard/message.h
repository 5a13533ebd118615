// Conversation messages and their typed content blocks: text, reasoning, tool calls and
// results, images, audio, video and files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cow.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/presentation.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

using Role = TypedString<struct RoleTag>;
inline constexpr Role::Literal kRoleUser{"user"};
inline constexpr Role::Literal kRoleAssistant{"assistant"};
inline constexpr Role::Literal kRoleTool{"tool"};
inline constexpr Role::Literal kRoleSystem{"system"};

using StopReason = TypedString<struct StopReasonTag>;
inline constexpr StopReason::Literal kStopReasonEndTurn{"end_turn"};
inline constexpr StopReason::Literal kStopReasonToolUse{"tool_use"};
inline constexpr StopReason::Literal kStopReasonMaxTokens{"max_tokens"};
inline constexpr StopReason::Literal kStopReasonNeedsUser{"needs_user"};
inline constexpr StopReason::Literal kStopReasonCancelled{"cancelled"};

// What an assistant reply declares about the turn; empty declares nothing.
using AssistantDisposition = TypedString<struct AssistantDispositionTag>;
inline constexpr AssistantDisposition::Literal kAssistantDispositionNeedsUser{"needs_user"};
// The marker a reply uses to declare that it waits for the user (matched ignoring case).
inline constexpr std::string_view kNeedsUserMarker = "<disposition>needs_user</disposition>";

using ContentType = TypedString<struct ContentTypeTag>;
inline constexpr ContentType::Literal kContentText{"text"};
inline constexpr ContentType::Literal kContentImage{"image"};
inline constexpr ContentType::Literal kContentVideo{"video"};
inline constexpr ContentType::Literal kContentAudio{"audio"};
inline constexpr ContentType::Literal kContentReasoning{"reasoning"};
inline constexpr ContentType::Literal kContentToolCall{"tool_call"};
inline constexpr ContentType::Literal kContentToolResult{"tool_result"};
inline constexpr ContentType::Literal kContentFile{"file"};

// Where a block's stability ends for prompt caching; empty means no hint.
using CacheHint = TypedString<struct CacheHintTag>;
inline constexpr CacheHint::Literal kCacheHintDynamic{"dynamic"};

// Opaque values a provider needs back on the next request.
using ProviderMetadata = std::map<std::string, base::RawJson>;

struct TextContent {
  std::string text;
  bool operator==(const TextContent&) const = default;
};

// Data holds raw bytes (written as base64). JSON decoding also accepts the image shapes of
// other formats ("source", "image_url", data URLs, "mimeType").
struct ImageContent {
  std::string media_type;
  std::string url;
  std::optional<ArtifactRef> artifact;
  std::string data;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::string media_type;
  std::string url;
  std::optional<ArtifactRef> artifact;
  std::string data;
  bool operator==(const AudioContent&) const = default;
};

struct VideoContent {
  std::string media_type;
  std::string url;
  std::optional<ArtifactRef> artifact;
  std::string data;
  int64_t size = 0;
  bool operator==(const VideoContent&) const = default;
};

struct FileContent {
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::optional<ArtifactRef> artifact;
  std::string url;
  std::string data;
  bool operator==(const FileContent&) const = default;
};

struct ReasoningContent {
  std::string summary;
  base::RawJson opaque_state;  // returned to the provider unchanged
  bool operator==(const ReasoningContent&) const = default;
};

struct ToolCallContent {
  std::string id;  // the provider's tool call id
  std::string name;
  base::RawJson arguments;
  int index = 0;  // position in the reply
  bool operator==(const ToolCallContent&) const = default;
};

struct Content;

struct ToolResultContent {
  std::string tool_call_id;
  std::string name;
  std::vector<Content> content;
  bool is_error = false;
  std::optional<ArtifactRef> artifact;  // the full output when it was spilled
  int call_index = 0;
  int64_t duration_ms = 0;
  std::optional<Presentation> presentation;
  bool operator==(const ToolResultContent&) const;
};

// One block; exactly the kind field named by `type` is set. A block pays only for the kind it
// holds: kind records live on the heap and are shared between copies until one copy changes
// its record (base::Cow), so copying a conversation does not copy its texts and outputs.
struct Content {
  ContentType type;
  CacheHint cache_hint;
  base::Cow<TextContent> text;
  base::Cow<ImageContent> image;
  base::Cow<VideoContent> video;
  base::Cow<AudioContent> audio;
  base::Cow<ReasoningContent> reasoning;
  base::Cow<ToolCallContent> tool_call;
  base::Cow<ToolResultContent> tool_result;
  base::Cow<FileContent> file;
  ProviderMetadata provider_metadata;

  Content Clone() const { return *this; }
  bool operator==(const Content&) const = default;
};

inline bool ToolResultContent::operator==(const ToolResultContent&) const = default;

struct Message {
  MessageID id;
  Role role;
  std::vector<Content> content;
  Time created_at = base::ZeroTime();
  bool transient = false;  // shown but never stored
  ProviderMetadata provider_metadata;

  Message Clone() const { return *this; }
  bool operator==(const Message&) const = default;
};

// What a model stream delivers at its end; the message fields are inline in JSON.
struct AssistantMessage : Message {
  StopReason stop_reason;
  std::optional<Usage> usage;

  AssistantMessage Clone() const { return *this; }
  bool operator==(const AssistantMessage&) const = default;
};

Content NewTextContent(std::string text);
Content NewReasoningContent(std::string summary, base::RawJson opaque_state);
Content NewToolCallContent(std::string id, std::string name, base::RawJson arguments, int index);
Content NewToolResultContent(std::string tool_call_id, std::string name,
                             std::vector<Content> content, bool is_error,
                             std::optional<ArtifactRef> artifact, int call_index);
Content NewImageContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact);
// Size is the data length.
Content NewVideoContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact);
Content NewAudioContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact);
// Size is the data length.
Content NewFileContent(std::string name, std::string mime_type, std::string data,
                       std::optional<ArtifactRef> artifact);

// Reads a data URL into the image: media type from its header, bytes from its payload
// (base64 when the header says so). Text that is not a data URL becomes the URL when none is
// set.
void ApplyImageDataURL(ImageContent& image, std::string_view text);
// The MIME type of bytes by the MIME Sniffing Standard, "application/octet-stream" when
// nothing matches.
std::string SniffMediaType(std::string_view data);

void to_json(nlohmann::json& j, const TextContent& v);
void from_json(const nlohmann::json& j, TextContent& v);
void to_json(nlohmann::json& j, const ImageContent& v);
void from_json(const nlohmann::json& j, ImageContent& v);
void to_json(nlohmann::json& j, const AudioContent& v);
void from_json(const nlohmann::json& j, AudioContent& v);
void to_json(nlohmann::json& j, const VideoContent& v);
void from_json(const nlohmann::json& j, VideoContent& v);
void to_json(nlohmann::json& j, const FileContent& v);
void from_json(const nlohmann::json& j, FileContent& v);
void to_json(nlohmann::json& j, const ReasoningContent& v);
void from_json(const nlohmann::json& j, ReasoningContent& v);
void to_json(nlohmann::json& j, const ToolCallContent& v);
void from_json(const nlohmann::json& j, ToolCallContent& v);
void to_json(nlohmann::json& j, const ToolResultContent& v);
void from_json(const nlohmann::json& j, ToolResultContent& v);
void to_json(nlohmann::json& j, const Content& v);
void from_json(const nlohmann::json& j, Content& v);
void to_json(nlohmann::json& j, const Message& v);
void from_json(const nlohmann::json& j, Message& v);
void to_json(nlohmann::json& j, const AssistantMessage& v);
void from_json(const nlohmann::json& j, AssistantMessage& v);

// What from_json makes of the strict JSON text of a message of the usual form, read without
// building a value; nullopt where from_json alone decides (media, a presentation, text that is
// not a message).
std::optional<Message> MessageFromStrictObject(std::string_view text);

}  // namespace oru::foundation::standard
