#include "model/provider/openai/convert.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::openai {

namespace {

using Json = nlohmann::json;
using standard::Content;

constexpr std::string_view kToolErrorText = "[Tool execution error]";

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Raw JSON read as an object; nothing when it is empty, null, not an object or unreadable.
std::optional<Json> ObjectOf(const base::RawJson& raw) {
  if (raw.Empty()) return std::nullopt;
  auto parsed = base::ParseJson(raw.Bytes());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The service takes inline files only as data URLs ("data:application/pdf;base64,...").
std::string DataURL(std::string_view media_type, std::string_view data) {
  std::string url = "data:";
  url += media_type.empty() ? std::string_view("application/octet-stream") : media_type;
  url += ";base64,";
  url += base::Base64Encode(data);
  return url;
}

Json TextPart(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

class MessageBuilder {
 public:
  MessageBuilder(std::string system_role, Json* out)
      : system_role_(std::move(system_role)), out_(out) {}

  void System(const std::string& text) {
    out_->push_back(Json{{"role", system_role_}, {"content", text}});
  }

  base::Result<void> Add(const standard::Message& m) {
    if (m.role != standard::kRoleTool) Flush();
    if (m.role == standard::kRoleTool) return Tool(m);
    if (m.role == standard::kRoleUser) return User(m);
    if (m.role == standard::kRoleSystem) {
      for (const Content& c : m.content) {
        if (c.text) System(c.text->text);
      }
      return base::Ok();
    }
    if (m.role == standard::kRoleAssistant) Assistant(m);
    return base::Ok();
  }

  // Media of tool results travel in a user message after the results.
  void Flush() {
    if (pending_.empty()) return;
    bool images = true;
    for (const Json& p : pending_) images = images && p["type"] == "image_url";
    Json content = Json::array();
    content.push_back(TextPart(images ? "Attached image(s) from tool result:"
                                      : "Attached media from tool result:"));
    for (Json& p : pending_) content.push_back(std::move(p));
    pending_.clear();
    out_->push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  }

 private:
  base::Result<void> Tool(const standard::Message& m) {
    for (const Content& c : m.content) {
      if (!c.tool_result) continue;
      const standard::ToolResultContent& r = *c.tool_result;
      std::string text;
      for (const Content& inner : r.content) {
        if (inner.text) text += inner.text->text;
      }
      if (text.empty() && r.is_error) text = kToolErrorText;
      out_->push_back(
          Json{{"role", "tool"}, {"content", std::move(text)}, {"tool_call_id", r.tool_call_id}});
      for (const Content& inner : r.content) {
        auto part = ORU_TRY(openAIInputPart(inner));
        if (part) pending_.push_back(std::move(*part));
      }
    }
    return base::Ok();
  }

  base::Result<void> User(const standard::Message& m) {
    Json parts = Json::array();
    std::string text;
    bool media = false;
    for (const Content& c : m.content) {
      if (c.text) {
        parts.push_back(TextPart(c.text->text));
        text += c.text->text;
      }
      auto part = ORU_TRY(openAIInputPart(c));
      if (part) {
        parts.push_back(std::move(*part));
        media = true;
      }
    }
    Json msg = {{"role", "user"}};
    if (media) {
      msg["content"] = std::move(parts);
    } else {
      msg["content"] = std::move(text);
    }
    out_->push_back(std::move(msg));
    return base::Ok();
  }

  void Assistant(const standard::Message& m) {
    std::string text;
    std::string reasoning;
    Json calls = Json::array();
    for (const Content& c : m.content) {
      if (c.text) text += c.text->text;
      if (c.reasoning && !c.reasoning->summary.empty()) {
        if (!reasoning.empty()) reasoning += '\n';
        reasoning += c.reasoning->summary;
      }
      if (c.tool_call) {
        calls.push_back(
            Json{{"id", c.tool_call->id},
                 {"type", "function"},
                 {"function",
                  {{"name", c.tool_call->name}, {"arguments", c.tool_call->arguments.Bytes()}}}});
      }
    }
    Json msg = {{"role", "assistant"}};
    if (!text.empty() || calls.empty()) msg["content"] = std::move(text);
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    if (!reasoning.empty()) msg["reasoning_content"] = std::move(reasoning);
    out_->push_back(std::move(msg));
  }

  std::string system_role_;
  Json* out_;
  std::vector<Json> pending_;
};

std::optional<std::string> PromptCacheKey(const standard::ModelRequest& request) {
  if (!request.model.capabilities.prompt_caching) return std::nullopt;
  std::string fed;
  bool any = false;
  for (const Content& c : request.system) {
    if (c.cache_hint.String() != "stable" || !c.text) continue;
    fed += c.text->text;
    fed.push_back('\0');
    any = true;
  }
  if (!any) return std::nullopt;
  return "oru-" + base::Sha256Hex(fed).substr(0, 32);
}

std::optional<std::string> ReasoningEffort(const standard::ModelRequest& request,
                                           const standard::ModelCompat& compat) {
  const std::string& effort = request.reasoning_effort.String();
  if (effort.empty() || effort == "off" || !request.model.capabilities.reasoning) {
    return std::nullopt;
  }
  auto [level, send] = compat.MapThinkingLevel(effort);
  if (!send) return std::nullopt;
  if (!compat.ReasoningEffort() || level.empty() || compat.thinking_format != "openai") {
    return std::nullopt;
  }
  return level;
}

std::optional<Json> ResponseFormat(const std::optional<standard::ResponseFormat>& format) {
  if (!format) return std::nullopt;
  const std::string& type = format->type.String();
  if (type == "text" || type == "json_object") return Json{{"type", type}};
  if (type == "json_schema") {
    return Json{{"type", "json_schema"},
                {"json_schema",
                 {{"name", "oru_response"},
                  {"schema", ObjectOf(format->schema).value_or(Json::object())}}}};
  }
  return std::nullopt;
}

}  // namespace

standard::ModelCompat compatInForce(const standard::Model& model) {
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

base::Result<Json> ConvertRequest(const standard::ModelRequest& request) {
  const standard::Model& model = request.model;
  const standard::ModelCompat compat = compatInForce(model);

  Json messages = Json::array();
  MessageBuilder builder(compat.DeveloperRole() ? "developer" : "system", &messages);
  for (const Content& c : request.system) {
    if (c.text && !c.text->text.empty()) builder.System(c.text->text);
  }
  for (const standard::Message& m : transform::PrepareMessages(request.messages, model)) {
    ORU_TRY(builder.Add(m));
  }
  builder.Flush();

  Json body = {{"model", model.ref.model_id.String()}, {"messages", std::move(messages)}};
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const standard::ToolDefinition& t : request.tools) {
      Json fn = {{"name", t.name}};
      if (!t.description.empty()) fn["description"] = t.description;
      fn["parameters"] =
          ObjectOf(t.parameters).value_or(Json{{"type", "object"}, {"properties", Json::object()}});
      tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.temperature && model.capabilities.temperature) {
    body["temperature"] = *request.temperature;
  }
  if (request.top_p) body["top_p"] = *request.top_p;
  if (request.max_tokens) body[compat.MaxTokensFieldName()] = *request.max_tokens;
  if (auto effort = ReasoningEffort(request, compat)) body["reasoning_effort"] = *effort;
  if (auto format = ResponseFormat(request.response_format)) body["response_format"] = *format;
  if (auto key = PromptCacheKey(request)) body["prompt_cache_key"] = *key;
  if (compat.Store()) body["store"] = false;
  body["stream_options"] = Json{{"include_usage", compat.UsageInStreaming()}};

  if (!model.default_mode.empty()) {
    for (const standard::ModelMode& mode : model.modes) {
      if (mode.id != model.default_mode) continue;
      for (const auto& [key, raw] : mode.body) {
        auto value = base::ParseJson(raw.Bytes());
        if (value) body[key] = std::move(*value);
      }
      break;
    }
  }
  return body;
}

base::Result<std::optional<Json>> openAIInputPart(const Content& c) {
  if (c.image && (!c.image->data.empty() || !c.image->url.empty())) {
    std::string url = c.image->data.empty() ? c.image->url
                                            : "data:" + c.image->media_type + ";base64," +
                                                  base::Base64Encode(c.image->data);
    return std::optional<Json>(Json{{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  if (c.audio && !c.audio->data.empty()) {
    std::string type = base::ascii::Lower(c.audio->media_type);
    std::string format;
    if (type == "audio/mp3" || type == "audio/mpeg") {
      format = "mp3";
    } else if (type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav") {
      format = "wav";
    } else {
      return base::Error::New("OpenAI Chat Completions audio input supports wav or mp3, got " +
                              base::Quote(c.audio->media_type));
    }
    return std::optional<Json>(
        Json{{"type", "input_audio"},
             {"input_audio", {{"data", base::Base64Encode(c.audio->data)}, {"format", format}}}});
  }
  if (c.video && !c.video->data.empty()) {
    return std::optional<Json>(openAIFilePart("input-video", c.video->media_type, c.video->data));
  }
  if (c.file && !c.file->data.empty()) {
    return std::optional<Json>(openAIFilePart(c.file->name, c.file->mime_type, c.file->data));
  }
  return std::optional<Json>();
}

Json openAIFilePart(std::string_view name, std::string_view media_type, std::string_view data) {
  std::string file_name = Blank(name) ? "input-file" : std::string(name);
  if (file_name.find('.') == std::string::npos) {
    std::string type = base::ascii::Lower(media_type);
    if (type == "video/mp4") {
      file_name += ".mp4";
    } else if (type == "video/webm") {
      file_name += ".webm";
    } else if (type == "application/pdf") {
      file_name += ".pdf";
    }
  }
  return Json{{"type", "file"},
              {"file", {{"file_data", DataURL(media_type, data)}, {"filename", file_name}}}};
}

}  // namespace oru::model::provider::openai
