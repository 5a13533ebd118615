#include "wire/piwire/mappers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace oru::wire::piwire {
namespace {

constexpr std::array<std::string_view, 7> kThinkingScale = {"off",  "minimal", "low", "medium",
                                                            "high", "xhigh",   "max"};

int ScalePosition(std::string_view level) {
  for (size_t i = 0; i < kThinkingScale.size(); ++i) {
    if (kThinkingScale[i] == level) return static_cast<int>(i);
  }
  return -1;
}

std::string DefaultEndpoint(std::string_view protocol) {
  if (protocol == "openai-responses" || protocol == "openai-chat-completions" ||
      protocol == "azure-openai-responses" || protocol == "openai-codex-responses") {
    return "https://api.openai.com/v1";
  }
  if (protocol == "anthropic-messages") return "https://api.anthropic.com";
  if (protocol == "google-generative-ai" || protocol == "google-vertex") {
    return "https://generativelanguage.googleapis.com";
  }
  if (protocol == "mistral-conversations") return "https://api.mistral.ai/v1";
  return "";
}

std::optional<BashExecutionMeta> BashMeta(const standard::Message& message) {
  auto it = message.provider_metadata.find(std::string(kBashMetaKey));
  if (it == message.provider_metadata.end()) return std::nullopt;
  return ParseBashExecutionMeta(it->second.Bytes());
}

}  // namespace

bool HasBashMeta(const standard::Message& message) {
  return message.provider_metadata.contains(std::string(kBashMetaKey));
}

std::optional<Usage> MapUsage(const std::optional<standard::Usage>& usage) {
  if (!usage) return std::nullopt;
  Usage u{.input = usage->input_tokens,
          .output = usage->output_tokens,
          .cache_read = usage->cache_read,
          .cache_write = usage->cache_write,
          .total_tokens = usage->TotalTokens()};
  if (usage->reasoning_tokens > 0) u.reasoning = usage->reasoning_tokens;
  if (usage->cost) {
    u.cost = UsageCost{.input = usage->cost->input_cost,
                       .output = usage->cost->output_cost,
                       .cache_read = usage->cost->cache_read_cost,
                       .cache_write = usage->cost->cache_write_cost,
                       .total = usage->cost->total_cost,
                       .source = usage->cost->source};
  }
  return u;
}

Usage MapUsageOrZero(const std::optional<standard::Usage>& usage) {
  return MapUsage(usage).value_or(Usage{});
}

SessionStats MapSessionStats(std::optional<std::string> session_file,
                             const standard::SessionUsageStats& stats) {
  SessionStats s{.session_file = std::move(session_file),
                 .session_id = stats.session_id.String(),
                 .user_messages = stats.user_messages,
                 .assistant_messages = stats.assistant_messages,
                 .tool_calls = stats.tool_calls,
                 .tool_results = stats.tool_results,
                 .total_messages = stats.total_messages,
                 .tokens = {.input = stats.usage.input_tokens,
                            .output = stats.usage.output_tokens,
                            .cache_read = stats.usage.cache_read,
                            .cache_write = stats.usage.cache_write,
                            .total = stats.usage.TotalTokens()},
                 .cost = stats.cost.total_cost};
  if (stats.context_usage) {
    s.context_usage = ContextUsage{.tokens = stats.context_usage->tokens,
                                   .context_window = stats.context_usage->context_window,
                                   .percent = stats.context_usage->percent};
  }
  return s;
}

std::string ResolveEndpoint(const EndpointResolver& resolver, const standard::Model& model) {
  if (resolver) {
    std::string resolved = resolver(model);
    if (!resolved.empty()) return standard::SanitizeEndpoint(resolved);
  }
  std::string fallback = DefaultEndpoint(model.protocol_id.String());
  return fallback.empty() ? fallback : standard::SanitizeEndpoint(fallback);
}

Model MapModel(const EndpointResolver& resolver, const standard::Model& model) {
  const auto& caps = model.capabilities;
  Model m{.id = model.ref.model_id.String(),
          .name = model.display_name.empty() ? model.ref.model_id.String() : model.display_name,
          .api = model.protocol_id.String(),
          .provider = model.ref.provider_id.String(),
          .base_url = ResolveEndpoint(resolver, model),
          .reasoning = caps.reasoning,
          .input = {"text"},
          .context_window = model.context_window,
          .max_tokens = model.max_output};
  const std::pair<bool, const char*> kinds[] = {{caps.image_input, "image"},
                                                {caps.audio_input, "audio"},
                                                {caps.video_input, "video"},
                                                {caps.pdf_input, "pdf"},
                                                {caps.file_input, "file"}};
  for (const auto& [has, kind] : kinds) {
    if (has) m.input.emplace_back(kind);
  }
  if (model.cost_rates) {
    const auto& r = *model.cost_rates;
    m.cost = ModelCost{.input = r.input_cost_per_million_tokens,
                       .output = r.output_cost_per_million_tokens,
                       .cache_read = r.cache_read_cost_per_million,
                       .cache_write = r.cache_write_cost_per_million};
    for (const auto& t : r.tiers) {
      m.cost.tiers.push_back(ModelCostTier{.input = t.input_cost_per_million_tokens,
                                           .output = t.output_cost_per_million_tokens,
                                           .cache_read = t.cache_read_cost_per_million,
                                           .cache_write = t.cache_write_cost_per_million,
                                           .input_tokens_above = t.threshold_size});
    }
  }
  if (model.compat) {
    m.compat = ModelCompat{.supports_store = model.compat->supports_store,
                           .supports_developer_role = model.compat->supports_developer_role,
                           .supports_reasoning_effort = model.compat->supports_reasoning_effort,
                           .supports_usage_in_streaming = model.compat->supports_usage_in_streaming,
                           .max_tokens_field = model.compat->max_tokens_field};
  }
  return m;
}

std::string MapStopReason(std::string_view reason) {
  if (reason == "stop" || reason == "end_turn") return "stop";
  if (reason == "tool_use") return "toolUse";
  if (reason == "cancelled") return "aborted";
  if (reason == "max_tokens") return "length";
  return "error";
}

const std::vector<std::string>& ThinkingLevels() {
  static const std::vector<std::string> levels(kThinkingScale.begin(), kThinkingScale.end());
  return levels;
}

std::vector<std::string> AvailableThinkingLevels(const standard::Model& model) {
  if (!model.capabilities.reasoning) return {"off"};
  std::vector<std::string> levels = {"off", "minimal", "low", "medium", "high"};
  for (const auto& option : model.capabilities.reasoning_options) {
    if (option.type != "effort") continue;
    for (std::string_view extra : {"xhigh", "max"}) {
      if (std::find(option.values.begin(), option.values.end(), extra) != option.values.end()) {
        levels.emplace_back(extra);
      }
    }
    break;  // later effort options are not looked at
  }
  return levels;
}

std::string ClampThinkingLevel(std::string_view level, const standard::Model& model) {
  auto allowed = AvailableThinkingLevels(model);
  int want = ScalePosition(level);
  if (want < 0) return allowed.front();
  std::string best = allowed.front();
  for (const auto& candidate : allowed) {
    if (candidate == level) return candidate;
    // Allowed is ascending, so a tie keeps the lower level.
    if (std::abs(ScalePosition(candidate) - want) < std::abs(ScalePosition(best) - want)) {
      best = candidate;
    }
  }
  return best;
}

std::vector<ContentBlock> MapPiContent(const std::vector<standard::Content>& blocks) {
  std::vector<ContentBlock> out;
  for (const auto& b : blocks) {
    if (b.text) {
      out.emplace_back(TextContent{b.text->text});
    } else if (b.image) {
      out.emplace_back(Image{base::Base64Encode(b.image->data), b.image->media_type});
    } else if (b.tool_call) {
      out.emplace_back(ToolCall{b.tool_call->id, b.tool_call->name,
                                ParseArgsJSON(b.tool_call->arguments.Bytes())});
    }
  }
  return out;
}

Object ParseArgsJSON(std::string_view text) {
  if (text.empty()) return Object::object();
  try {
    Object j = Object::parse(text);
    if (j.is_object()) return j;
  } catch (const nlohmann::json::exception&) {
  }
  return Object::object();
}

AgentMessage UserPiMessage(std::string text, std::vector<ContentBlock> images, int64_t millis) {
  AgentMessage m{.role = std::string(kRoleUser), .timestamp = millis};
  if (images.empty()) {
    m.content = std::move(text);
    return m;
  }
  std::vector<ContentBlock> blocks;
  if (!text.empty()) blocks.emplace_back(TextContent{std::move(text)});
  for (auto& image : images) blocks.push_back(std::move(image));
  m.content = std::move(blocks);
  return m;
}

AgentMessage UserPiMessageFromContents(const std::vector<standard::Content>& blocks,
                                       int64_t millis) {
  std::string text;
  std::vector<ContentBlock> images;
  for (const auto& b : blocks) {
    if (b.text) text += b.text->text;
  }
  for (auto& mapped : MapPiContent(blocks)) {
    if (std::holds_alternative<Image>(mapped)) images.push_back(std::move(mapped));
  }
  return UserPiMessage(std::move(text), std::move(images), millis);
}

AgentMessage ToolResultPiMessage(std::string call_id, std::string tool_name,
                                 const std::vector<standard::Content>& blocks,
                                 const std::optional<standard::Usage>& usage, bool is_error,
                                 int64_t millis) {
  return AgentMessage{.content = MapPiContent(blocks),
                      .usage = MapUsage(usage),
                      .role = std::string(kRoleToolResult),
                      .tool_call_id = std::move(call_id),
                      .tool_name = std::move(tool_name),
                      .timestamp = millis,
                      .is_error = is_error};
}

std::string NodeText(const std::vector<standard::Content>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.text) out += b.text->text;
    if (b.tool_result) out += NodeText(b.tool_result->content);
  }
  return out;
}

std::optional<AgentMessage> NodeToAgentMessage(const standard::Node& node) {
  if (!node.message) return std::nullopt;
  const auto& msg = *node.message;
  const int64_t millis = UnixMillis(node.created_at);
  const std::string& role = msg.role.String();
  // The bash record is written as a tool message; older readers looked for it on user messages,
  // so both roles are read as the same one record.
  if (role == "tool" || role == "user") {
    if (auto meta = BashMeta(msg)) {
      return AgentMessage{.exit_code = meta->exit_code,
                          .role = std::string(kRoleBashExecution),
                          .command = meta->command,
                          .output = NodeText(msg.content),
                          .full_output_path = meta->full_output_path,
                          .timestamp = millis,
                          .cancelled = meta->cancelled,
                          .truncated = meta->truncated,
                          .exclude_from_context = meta->exclude_from_context};
    }
  }
  if (role == "tool") {
    for (const auto& b : msg.content) {
      if (!b.tool_result) continue;
      return ToolResultPiMessage(b.tool_result->tool_call_id, b.tool_result->name,
                                 b.tool_result->content, node.usage, b.tool_result->is_error,
                                 millis);
    }
    return std::nullopt;
  }
  if (role == "user") return UserPiMessageFromContents(msg.content, millis);
  if (role == "assistant") {
    return AgentMessage{.content = MapPiContent(msg.content),
                        .usage = MapUsageOrZero(node.usage),
                        .role = std::string(kRoleAssistant),
                        .stop_reason = MapStopReason(node.stop_reason.String()),
                        .timestamp = millis};
  }
  return std::nullopt;
}

std::optional<SessionEntry> EntryFromOruEvent(const standard::EventEnvelope& env) {
  const std::string& type = env.type.String();
  if (type == standard::EventTypeName(standard::EventKind::kNodeCreated)) {
    auto node = DecodeEventPayload<standard::Node>(env);
    if (!node || node->id.Empty() || !node->message) return std::nullopt;
    SessionEntry e{.type = "message",
                   .id = node->id.String(),
                   .timestamp = FormatTimestamp(env.timestamp),
                   .message = NodeToAgentMessage(*node)};
    if (!node->parent.Empty()) e.parent_id = node->parent.String();
    return e;
  }
  if (type == standard::EventTypeName(standard::EventKind::kModelSwitched)) {
    auto model = DecodeEventPayload<standard::Model>(env);
    if (!model || model->ref.model_id.Empty()) return std::nullopt;
    return SessionEntry{.type = "model_change",
                        .id = env.id.String(),
                        .timestamp = FormatTimestamp(env.timestamp),
                        .provider = model->ref.provider_id.String(),
                        .model_id = model->ref.model_id.String()};
  }
  return std::nullopt;
}

int64_t UnixMillis(standard::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatTimestamp(standard::Time t) {
  int64_t ms = UnixMillis(t);
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace oru::wire::piwire
