#include "model/provider/responses/convert.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json.h"
#include "foundation/standard/structured_error.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::responses {

namespace {

using Json = nlohmann::json;
using standard::Content;
using standard::Message;

base::Error unsupportedContent(const standard::ContentType& type, std::string_view role) {
  return standard::NewStructuredError(
             standard::kErrorClassPermanent, std::string(standard::kCodeInvalidContract),
             fmt::format("unsupported canonical content: {} in {} message (openai-responses)",
                         type.String(), role),
             standard::kRecoveryFail)
      .ToError();
}

std::string systemInstructions(const std::vector<Content>& contents) {
  std::string out;
  for (const Content& c : contents) {
    if (!c.text || c.text->text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += c.text->text;
  }
  return out;
}

// Inline files travel as data URLs, which need a media type.
std::string MediaType(const std::string& type) {
  return type.empty() ? "application/octet-stream" : type;
}

Json InputText(const std::string& text) { return Json{{"type", "input_text"}, {"text", text}}; }

// An image or file part of a message (the output variants of a function call output have the
// same shape).
base::Result<std::optional<Json>> inputMediaPart(std::string_view role, const Content& c) {
  if (c.image && (!c.image->data.empty() || !c.image->url.empty())) {
    std::string url = c.image->data.empty() ? c.image->url
                                            : "data:" + c.image->media_type + ";base64," +
                                                  base::Base64Encode(c.image->data);
    return std::optional<Json>(
        Json{{"type", "input_image"}, {"detail", "auto"}, {"image_url", std::move(url)}});
  }
  if (c.file && !c.file->data.empty()) {
    return std::optional<Json>(Json{
        {"type", "input_file"},
        {"detail", "auto"},
        {"file_data",
         "data:" + MediaType(c.file->mime_type) + ";base64," + base::Base64Encode(c.file->data)},
        {"filename", fileName(c.file->name, c.file->mime_type)}});
  }
  if ((c.audio && !c.audio->data.empty()) || (c.video && !c.video->data.empty())) {
    return unsupportedContent(c.type, role);
  }
  return std::optional<Json>();
}

base::Result<std::optional<Json>> outputMediaPart(std::string_view role, const Content& c) {
  return inputMediaPart(role, c);
}

// Texts joined, or a part list once media appear (earlier texts back-filled as parts).
struct Collected {
  std::string text;
  std::optional<Json> parts;
};

base::Result<Collected> Collect(std::string_view role, const std::vector<Content>& contents,
                                base::Result<std::optional<Json>> (*media)(std::string_view,
                                                                           const Content&)) {
  Collected out;
  std::vector<const std::string*> earlier;
  for (const Content& c : contents) {
    if (c.text) {
      out.text += c.text->text;
      if (out.parts) {
        out.parts->push_back(InputText(c.text->text));
      } else {
        earlier.push_back(&c.text->text);
      }
      continue;
    }
    auto part = ORU_TRY(media(role, c));
    if (!part) continue;
    if (!out.parts) {
      out.parts = Json::array();
      for (const std::string* t : earlier) out.parts->push_back(InputText(*t));
    }
    out.parts->push_back(std::move(*part));
  }
  return out;
}

base::Result<Json> messageItem(std::string_view role, const Message& m) {
  Collected got = ORU_TRY(Collect(role, m.content, &inputMediaPart));
  Json item = {{"role", role}};
  if (got.parts) {
    item["content"] = std::move(*got.parts);
  } else {
    item["content"] = std::move(got.text);
  }
  return item;
}

struct ReplayRecord {
  std::string provider, id, encrypted_content;
};

std::optional<ReplayRecord> DecodeReplay(const base::RawJson& state) {
  if (state.Empty()) return std::nullopt;
  auto parsed = base::ParseJsonStrict(state.Bytes());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ReplayRecord r;
  for (auto [key, field] : {std::pair{"provider", &r.provider},
                            {"id", &r.id},
                            {"encrypted_content", &r.encrypted_content}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

// The text, then the reasoning items and the function calls of an assistant message.
struct AssistantParts {
  std::string text;
  std::vector<Json> reasoning;
  std::vector<Json> calls;
};

base::Result<AssistantParts> assistantParts(const std::string& provider_id, const Message& m) {
  AssistantParts out;
  std::string& text = out.text;
  for (const Content& c : m.content) {
    if (c.text) {
      text += c.text->text;
    } else if (c.reasoning) {
      auto record = DecodeReplay(c.reasoning->opaque_state);
      if (!record || record->provider != provider_id || record->encrypted_content.empty()) {
        continue;  // another provider's reasoning, or none to replay
      }
      out.reasoning.push_back(Json{{"type", "reasoning"},
                                   {"id", record->id},
                                   {"summary", Json::array({Json{{"type", "summary_text"},
                                                                 {"text", c.reasoning->summary}}})},
                                   {"encrypted_content", record->encrypted_content}});
    } else if (c.tool_call) {
      out.calls.push_back(
          Json{{"type", "function_call"},
               {"call_id", c.tool_call->id},
               {"name", c.tool_call->name},
               {"arguments", c.tool_call->arguments.Empty() ? std::string("{}")
                                                            : c.tool_call->arguments.Bytes()}});
    } else {
      return unsupportedContent(c.type, "assistant");
    }
  }
  return out;
}

base::Result<std::vector<Json>> toolResultItems(const Message& m) {
  std::vector<Json> items;
  for (const Content& c : m.content) {
    if (!c.tool_result) continue;
    Collected got = ORU_TRY(Collect("tool", c.tool_result->content, &outputMediaPart));
    Json output;
    if (got.parts) {
      output = std::move(*got.parts);
    } else if (!got.text.empty()) {
      output = std::move(got.text);
    } else {
      output = c.tool_result->is_error ? "[Tool execution error]" : "";
    }
    items.push_back(Json{{"type", "function_call_output"},
                         {"call_id", c.tool_result->tool_call_id},
                         {"output", std::move(output)}});
  }
  return items;
}

base::Result<Json> buildInput(const std::vector<Message>& messages,
                              const std::string& provider_id) {
  Json input = Json::array();
  for (const Message& m : messages) {
    if (m.role == standard::kRoleTool) {
      for (Json& item : ORU_TRY(toolResultItems(m))) input.push_back(std::move(item));
    } else if (m.role == standard::kRoleUser || m.role == standard::kRoleSystem) {
      input.push_back(ORU_TRY(messageItem(m.role.String(), m)));
    } else if (m.role == standard::kRoleAssistant) {
      // Reasoning comes before the items it produced; the service refuses one that nothing
      // follows.
      AssistantParts parts = ORU_TRY(assistantParts(provider_id, m));
      if (!parts.text.empty() || !parts.calls.empty()) {
        for (Json& item : parts.reasoning) input.push_back(std::move(item));
      }
      if (!parts.text.empty()) {
        input.push_back(Json{{"role", "assistant"}, {"content", std::move(parts.text)}});
      }
      for (Json& item : parts.calls) input.push_back(std::move(item));
    }
  }
  return input;
}

base::Result<Json> buildTools(const std::vector<standard::ToolDefinition>& tools) {
  Json out = Json::array();
  for (const standard::ToolDefinition& t : tools) {
    Json params = {{"type", "object"}, {"properties", Json::object()}};
    if (!t.parameters.Empty()) {
      auto parsed = base::ParseJson(t.parameters.Bytes());
      std::optional<base::Error> bad;
      if (!parsed) {
        bad = parsed.error();
      } else if (!parsed->is_object() && !parsed->is_null()) {
        bad = base::Error::New(
            fmt::format("json: cannot decode {} into an object", parsed->type_name()));
      }
      if (bad) {
        return base::Errorf("tool {} has an undecodable parameter schema: {}", t.name, *bad);
      }
      if (parsed->is_object()) {
        for (auto& [key, value] : parsed->items()) params[key] = std::move(value);
      }
    }
    Json tool = {{"type", "function"},
                 {"name", t.name},
                 {"parameters", std::move(params)},
                 {"strict", false}};
    if (!t.description.empty()) tool["description"] = t.description;
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace

bool isGPT5Family(std::string_view model_id) {
  std::string id = base::ascii::Lower(model_id);
  return id.find("gpt-5") != std::string::npos && id.find("gpt-5-chat") == std::string::npos &&
         id.find("gpt-5-pro") == std::string::npos;
}

std::string fileName(std::string_view name, std::string_view media_type) {
  bool blank = true;
  for (char c : name) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') blank = false;
  }
  std::string out = blank ? "input-file" : std::string(name);
  if (out.find('.') == std::string::npos) {
    std::string type = base::ascii::Lower(media_type);
    if (type == "video/mp4") {
      out += ".mp4";
    } else if (type == "video/webm") {
      out += ".webm";
    } else if (type == "application/pdf") {
      out += ".pdf";
    }
  }
  return out;
}

base::Result<Json> ConvertRequest(const standard::ModelRequest& request) {
  const standard::Model& model = request.model;
  const std::string& model_id = model.ref.model_id.String();
  std::vector<Message> prepared = transform::PrepareMessages(request.messages, model);

  Json body = {{"model", model_id}};
  if (std::string instructions = systemInstructions(request.system); !instructions.empty()) {
    body["instructions"] = std::move(instructions);
  }
  body["input"] = ORU_TRY(buildInput(prepared, model.ref.provider_id.String()));
  if (!request.tools.empty()) body["tools"] = ORU_TRY(buildTools(request.tools));
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (model.capabilities.temperature) {
    if (request.temperature) body["temperature"] = *request.temperature;
    if (request.top_p) body["top_p"] = *request.top_p;
  }
  if (model.capabilities.reasoning) {
    std::string effort = request.reasoning_effort.String();
    if (effort.empty() && request.reasoning && request.reasoning->enabled) {
      effort = request.reasoning->effort.String();
    }
    if (effort == "off") effort = "none";
    if (effort.empty() && isGPT5Family(model_id)) effort = "medium";
    if (!effort.empty()) body["reasoning"] = Json{{"effort", effort}, {"summary", "auto"}};
  }
  if (isGPT5Family(model_id)) body["include"] = Json::array({"reasoning.encrypted_content"});
  if (const auto* mode_body = model.ModePatch()) {
    for (const auto& [key, raw] : *mode_body) {
      auto value = base::ParseJson(raw.Bytes());
      if (value) body[key] = std::move(*value);
    }
  }
  // Without a compat record the default one applies, whose store support is off.
  if (model.compat && model.compat->Store()) body["store"] = false;
  return body;
}

}  // namespace oru::model::provider::responses
