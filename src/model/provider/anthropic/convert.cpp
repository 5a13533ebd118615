#include "model/provider/anthropic/convert.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <optional>

#include "base/crypto.h"
#include "base/json.h"
#include "foundation/standard/structured_error.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::anthropic {

namespace {

using Json = nlohmann::json;

constexpr int64_t kDefaultMaxTokens = 4096;
constexpr int64_t kMinThinkingBudget = 1024;
constexpr int64_t kThinkingHeadroom = 4096;
constexpr int64_t kThinkingBaseMaxTokens = 16384;
constexpr std::string_view kPdfMediaType = "application/pdf";
constexpr std::string_view kStableHint = "stable";

base::Error ContractError(std::string message, std::optional<base::Error> cause = std::nullopt) {
  standard::StructuredError e;
  e.error_class = standard::kErrorClassPermanent;
  e.code = std::string(standard::kCodeInvalidContract);
  e.message = std::move(message);
  e.recovery = standard::kRecoveryFail;
  e.cause = std::move(cause);
  return e.ToError();
}

base::Error Unsupported(std::string_view role, const standard::ContentType& type) {
  return ContractError(
      fmt::format("unsupported canonical content for Anthropic Messages: role={} type={}", role,
                  type.String()));
}

Json TextBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json Base64Source(std::string_view media_type, std::string_view data) {
  return Json{{"type", "base64"}, {"media_type", media_type}, {"data", base::Base64Encode(data)}};
}

Json InlineImage(const standard::ImageContent& image) {
  return Json{{"type", "image"}, {"source", Base64Source(image.media_type, image.data)}};
}

Json PdfDocument(const standard::FileContent& file) {
  return Json{{"type", "document"}, {"source", Base64Source(kPdfMediaType, file.data)}};
}

bool IsPdf(const standard::Content& c) {
  return c.file && c.file->mime_type == kPdfMediaType && !c.file->data.empty();
}

// Raw JSON read as an object: empty text and null give fallback; anything that is not an
// object fails.
base::Result<Json> ParseObject(const base::RawJson& raw, const Json& fallback) {
  if (raw.Empty()) return fallback;
  Json v = ORU_TRY(base::ParseJson(raw.Bytes()));
  if (v.is_null()) return fallback;
  if (!v.is_object()) {
    return base::Error::New(
        fmt::format("json: cannot read a {} as an object", std::string(v.type_name())));
  }
  return v;
}

struct OpaqueReasoning {
  std::string provider;
  std::string signature;
  std::string redacted;  // the data of a redacted_thinking block
};

std::optional<OpaqueReasoning> ParseOpaque(const base::RawJson& raw) {
  if (raw.Empty()) return std::nullopt;
  auto v = base::ParseJson(raw.Bytes());
  if (!v || !v->is_object()) return std::nullopt;
  OpaqueReasoning out;
  for (auto [key, field] :
       {std::pair{"provider", &out.provider}, std::pair{"signature", &out.signature},
        std::pair{"redacted", &out.redacted}}) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

// The blocks of a reasoning part replayed to the API; none when nothing can be replayed.
void ReplayReasoning(const standard::ReasoningContent& r, bool signature_required, Json* blocks) {
  auto opaque = ParseOpaque(r.opaque_state);
  if (opaque && opaque->provider == kReasoningProvider && !opaque->redacted.empty()) {
    blocks->push_back(Json{{"type", "redacted_thinking"}, {"data", opaque->redacted}});
    return;
  }
  if (opaque && opaque->provider == kReasoningProvider && !opaque->signature.empty()) {
    blocks->push_back(
        Json{{"type", "thinking"}, {"thinking", r.summary}, {"signature", opaque->signature}});
    return;
  }
  if (signature_required) {
    if (!r.summary.empty()) {
      blocks->push_back(TextBlock(std::string(transform::kHistoricalReasoningPrefix) + r.summary));
    }
    return;
  }
  blocks->push_back(Json{{"type", "thinking"}, {"thinking", r.summary}, {"signature", ""}});
}

base::Result<Json> UserBlocks(const standard::Message& msg) {
  Json blocks = Json::array();
  for (const auto& c : msg.content) {
    if (c.text) {
      // The service refuses empty text blocks.
      if (!c.text->text.empty()) blocks.push_back(TextBlock(c.text->text));
    } else if (c.image && !c.image->data.empty()) {
      blocks.push_back(InlineImage(*c.image));
    } else if (c.image && !c.image->url.empty()) {
      blocks.push_back(
          Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", c.image->url}}}});
    } else if (IsPdf(c)) {
      blocks.push_back(PdfDocument(*c.file));
    } else {
      return Unsupported("user", c.type);
    }
  }
  return blocks;
}

base::Result<Json> AssistantBlocks(const standard::Message& msg, bool signature_required) {
  Json blocks = Json::array();
  for (const auto& c : msg.content) {
    if (c.text) {
      // The service refuses empty text blocks.
      if (!c.text->text.empty()) blocks.push_back(TextBlock(c.text->text));
    } else if (c.tool_call) {
      auto input = ParseObject(c.tool_call->arguments, Json::object());
      if (!input) return ContractError("invalid canonical tool call arguments", input.error());
      blocks.push_back(Json{{"type", "tool_use"},
                            {"id", c.tool_call->id},
                            {"name", c.tool_call->name},
                            {"input", std::move(*input)}});
    } else if (c.reasoning) {
      ReplayReasoning(*c.reasoning, signature_required, &blocks);
    } else {
      return Unsupported("assistant", c.type);
    }
  }
  return blocks;
}

base::Result<Json> ToolBlocks(const standard::Message& msg) {
  Json blocks = Json::array();
  for (const auto& c : msg.content) {
    if (!c.tool_result) return Unsupported("tool", c.type);
    Json content = ORU_TRY(toolResultContentBlocks(c.tool_result->content));
    blocks.push_back(Json{{"type", "tool_result"},
                          {"tool_use_id", c.tool_result->tool_call_id},
                          {"is_error", c.tool_result->is_error},
                          {"content", std::move(content)}});
  }
  return blocks;
}

int64_t ThinkingBudget(const standard::ReasoningConfig& reasoning) {
  if (reasoning.budget_tokens) return std::max(*reasoning.budget_tokens, kMinThinkingBudget);
  if (reasoning.effort == standard::kReasoningEffortLow) return 2048;
  if (reasoning.effort == standard::kReasoningEffortMedium) return 8192;
  return 16384;
}

const RE2& ClaudeVersionPattern() {
  static const RE2 re(R"(claude-(?:[a-z]+-)?(\d+)(?:-(\d+))?)");
  return re;
}

}  // namespace

standard::ModelCompat effectiveCompat(const standard::Model& model) {
  if (model.compat) return *model.compat;
  standard::ModelCompat c;
  c.supports_developer_role = false;
  c.supports_reasoning_effort = true;
  c.supports_usage_in_streaming = true;
  c.max_tokens_field = "max_tokens";
  c.supports_store = false;
  c.requires_reasoning_content_on_assistant_messages = false;
  c.thinking_format = "openai";
  return c;
}

base::Result<Json> toolResultContentBlocks(const std::vector<standard::Content>& content) {
  Json blocks = Json::array();
  for (const auto& c : content) {
    if (c.text) {
      // The service refuses empty text blocks.
      if (!c.text->text.empty()) blocks.push_back(TextBlock(c.text->text));
    } else if (c.image && !c.image->data.empty()) {
      blocks.push_back(InlineImage(*c.image));
    } else if (IsPdf(c)) {
      blocks.push_back(PdfDocument(*c.file));
    } else {
      return Unsupported("tool", c.type);
    }
  }
  if (blocks.empty()) blocks.push_back(TextBlock("[no tool output]"));
  return blocks;
}

void setMessageCacheBreakpoint(Json* message) {
  auto it = message->find("content");
  if (it == message->end() || !it->is_array() || it->empty()) return;
  Json& last = it->back();
  const std::string type = last.value("type", "");
  if (type == "text" || type == "tool_use" || type == "tool_result" || type == "image" ||
      type == "document") {
    last["cache_control"] = Json{{"type", "ephemeral"}};
  }
}

ClaudeVersion claudeMajorMinor(std::string_view model_id) {
  std::string major, minor;
  if (!RE2::PartialMatch(model_id, ClaudeVersionPattern(), &major, &minor)) return {};
  ClaudeVersion v;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), v.major);
  if (ec != std::errc() || p != major.data() + major.size()) return {};
  v.ok = true;
  if (!minor.empty()) {
    auto [q, ec2] = std::from_chars(minor.data(), minor.data() + minor.size(), v.minor);
    if (ec2 != std::errc() || q != minor.data() + minor.size()) v.minor = 0;
  }
  return v;
}

std::string effortDialectFormat(std::string_view thinking_format, const standard::Model& model) {
  if (thinking_format == "output-config-effort") return std::string(thinking_format);
  ClaudeVersion v = claudeMajorMinor(model.ref.model_id.String());
  if (v.ok && v.major >= 5) return "claude-adaptive";
  return {};
}

std::string MessagesBaseURL(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

base::Result<Json> ConvertRequest(const standard::ModelRequest& request) {
  const standard::Model& model = request.model;
  const standard::ModelCompat compat = effectiveCompat(model);
  const bool caching = model.capabilities.prompt_caching;
  const bool signature_required = compat.requires_thinking_signature.value_or(true);

  // Claude's thinking is tagged "anthropic" and its signatures hold on every platform that serves
  // Claude, so history is prepared as for that provider whatever this one is named.
  standard::Model claude = model;
  claude.ref.provider_id = standard::ProviderID(std::string(kReasoningProvider));
  std::vector<standard::Message> messages = transform::PrepareMessages(request.messages, claude);

  Json params = Json::object();
  params["model"] = model.ref.model_id.String();
  params["max_tokens"] =
      request.max_tokens && *request.max_tokens >= 1 ? *request.max_tokens : kDefaultMaxTokens;

  Json system = Json::array();
  std::optional<size_t> stable;
  for (const auto& c : request.system) {
    if (!c.text) return Unsupported("system", c.type);
    if (c.text->text.empty()) continue;
    system.push_back(TextBlock(c.text->text));
    if (c.cache_hint.String() == kStableHint) stable = system.size() - 1;
  }
  if (caching && stable) system[*stable]["cache_control"] = Json{{"type", "ephemeral"}};

  Json converted = Json::array();
  Json late_system = Json::array();
  std::optional<size_t> breakpoint;
  for (const auto& msg : messages) {
    const std::string& role = msg.role.String();
    Json blocks;
    if (role == "system") {
      blocks = Json::array();
      for (const auto& c : msg.content) {
        if (c.text && !c.text->text.empty()) blocks.push_back(TextBlock(c.text->text));
      }
      if (!msg.transient) {
        for (auto& b : blocks) late_system.push_back(std::move(b));
      } else if (!blocks.empty()) {
        converted.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
      }
      continue;
    }
    std::string wire_role = "user";
    if (role == "tool") {
      blocks = ORU_TRY(ToolBlocks(msg));
    } else if (role == "user") {
      blocks = ORU_TRY(UserBlocks(msg));
    } else if (role == "assistant") {
      blocks = ORU_TRY(AssistantBlocks(msg, signature_required));
      wire_role = "assistant";
    } else {
      return Unsupported(role, standard::ContentType());
    }
    if (blocks.empty()) continue;
    converted.push_back(Json{{"role", wire_role}, {"content", std::move(blocks)}});
    if (!msg.transient) breakpoint = converted.size() - 1;
  }
  if (caching && breakpoint) setMessageCacheBreakpoint(&converted[*breakpoint]);
  for (auto& b : late_system) system.push_back(std::move(b));

  if (!system.empty()) params["system"] = std::move(system);
  params["messages"] = std::move(converted);

  if (!request.tools.empty()) {
    Json tools = Json::array();
    const Json empty_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    for (const auto& tool : request.tools) {
      auto schema = ParseObject(tool.parameters, empty_schema);
      if (!schema) return ContractError("invalid canonical tool schema", schema.error());
      if (!schema->contains("type")) (*schema)["type"] = "object";
      Json t = Json{{"name", tool.name}, {"input_schema", std::move(*schema)}};
      if (!tool.description.empty()) t["description"] = tool.description;
      tools.push_back(std::move(t));
    }
    params["tools"] = std::move(tools);
  }

  if (request.reasoning && request.reasoning->enabled && model.capabilities.reasoning &&
      effortDialectFormat(compat.thinking_format, model).empty()) {
    int64_t budget = ThinkingBudget(*request.reasoning);
    if (request.max_tokens) {
      int64_t half = *request.max_tokens / 2;
      if (half >= kMinThinkingBudget && budget > half) budget = half;
    }
    int64_t base = request.max_tokens ? *request.max_tokens : kThinkingBaseMaxTokens;
    params["max_tokens"] = base > budget ? base : budget + kThinkingHeadroom;
    params["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", budget}};
  }

  if (request.temperature) params["temperature"] = *request.temperature;
  if (request.top_p) params["top_p"] = *request.top_p;
  return params;
}

}  // namespace oru::model::provider::anthropic
