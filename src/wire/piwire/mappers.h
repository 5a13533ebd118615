// Pure mappings from the shared vocabulary to the wire records, and the stop-reason, thinking
// level and endpoint tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_decode.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/session.h"
#include "foundation/standard/session_stats.h"
#include "foundation/standard/usage.h"
#include "wire/piwire/wire.h"

namespace oru::wire::piwire {

namespace standard = foundation::standard;

// Provider-metadata key of a shell command run over RPC and kept in the session.
inline constexpr std::string_view kBashMetaKey = standard::kUserShellExecutionKey;
bool HasBashMeta(const standard::Message& message);

std::optional<Usage> MapUsage(const std::optional<standard::Usage>& usage);
Usage MapUsageOrZero(const std::optional<standard::Usage>& usage);
SessionStats MapSessionStats(std::optional<std::string> session_file,
                             const standard::SessionUsageStats& stats);

// Gives a model's base address; the empty text means "no opinion".
using EndpointResolver = std::function<std::string(const standard::Model&)>;
Model MapModel(const EndpointResolver& resolver, const standard::Model& model);
std::string ResolveEndpoint(const EndpointResolver& resolver, const standard::Model& model);

std::string MapStopReason(std::string_view runtime_reason);
// The scale of thinking levels, lowest first.
const std::vector<std::string>& ThinkingLevels();
// The levels a model offers, in scale order; "off" alone without reasoning.
std::vector<std::string> AvailableThinkingLevels(const standard::Model& model);
std::string ClampThinkingLevel(std::string_view level, const standard::Model& model);

AgentMessage UserPiMessage(std::string text, std::vector<ContentBlock> images, int64_t millis);
AgentMessage UserPiMessageFromContents(const std::vector<standard::Content>& blocks,
                                       int64_t millis);
AgentMessage ToolResultPiMessage(std::string call_id, std::string tool_name,
                                 const std::vector<standard::Content>& blocks,
                                 const std::optional<standard::Usage>& usage, bool is_error,
                                 int64_t millis);
std::vector<ContentBlock> MapPiContent(const std::vector<standard::Content>& blocks);
Object ParseArgsJSON(std::string_view text);
std::string NodeText(const std::vector<standard::Content>& blocks);
std::optional<AgentMessage> NodeToAgentMessage(const standard::Node& node);
// The session entry a durable runtime event adds, if it adds one.
std::optional<SessionEntry> EntryFromOruEvent(const standard::EventEnvelope& env);

// The envelope's payload as T; nullopt when it is empty or does not decode.
template <typename T>
std::optional<T> DecodeEventPayload(const standard::EventEnvelope& env) {
  if (env.payload.Empty()) return std::nullopt;
  auto decoded = base::DecodeJson<T>(env.payload.Bytes());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string FormatTimestamp(standard::Time t);
int64_t UnixMillis(standard::Time t);

}  // namespace oru::wire::piwire
