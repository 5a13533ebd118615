#include "model/provider/compat/body.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "model/provider/errors.h"
#include "model/provider/platform/platform.h"

namespace oru::model::provider::compat {

namespace {

using OJson = nlohmann::ordered_json;
namespace standard = foundation::standard;

using base::ascii::TrimSpace;

std::string Texts(const std::vector<standard::Content>& contents) {
  std::string out;
  for (const auto& c : contents) {
    if (c.text) out += c.text->text;
  }
  return out;
}

struct openAIMessage {
  std::string role, content, reasoning_content, name, tool_call_id;
  OJson tool_calls = OJson::array();
};

OJson ToJson(const openAIMessage& m) {
  OJson j = OJson::object();
  j["role"] = m.role;
  if (!m.content.empty()) j["content"] = m.content;
  if (!m.reasoning_content.empty()) j["reasoning_content"] = m.reasoning_content;
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.tool_calls.empty()) j["tool_calls"] = m.tool_calls;
  return j;
}

OJson Messages(const standard::ModelRequest& request, const standard::ModelCompat& compat) {
  const std::string system_role =
      compat.supports_developer_role.value_or(false) ? "developer" : "system";
  OJson out = OJson::array();
  std::string system;
  for (const auto& c : request.system) {
    if (c.text) system += c.text->text + "\n";
  }
  if (std::string_view s = TrimSpace(system); !s.empty()) {
    out.push_back(ToJson(openAIMessage{.role = system_role, .content = std::string(s)}));
  }
  for (const auto& msg : request.messages) {
    const std::string& role = msg.role.String();
    if (role == "tool") {
      for (const auto& c : msg.content) {
        if (!c.tool_result) continue;
        out.push_back(ToJson(openAIMessage{.role = "tool",
                                           .content = Texts(c.tool_result->content),
                                           .name = c.tool_result->name,
                                           .tool_call_id = c.tool_result->tool_call_id}));
      }
    } else if (role == "user") {
      out.push_back(ToJson(openAIMessage{.role = "user", .content = Texts(msg.content)}));
    } else if (role == "system") {
      std::string text = Texts(msg.content);
      if (!text.empty()) out.push_back(ToJson(openAIMessage{.role = system_role, .content = text}));
    } else if (role == "assistant") {
      openAIMessage m{.role = "assistant", .content = Texts(msg.content)};
      for (const auto& c : msg.content) {
        if (c.reasoning && !c.reasoning->summary.empty()) {
          if (!m.reasoning_content.empty()) m.reasoning_content += "\n";
          m.reasoning_content += c.reasoning->summary;
        }
        if (c.tool_call) {
          const std::string& args = c.tool_call->arguments.Bytes();
          m.tool_calls.push_back(
              OJson{{"id", c.tool_call->id},
                    {"type", "function"},
                    {"function",
                     {{"name", c.tool_call->name}, {"arguments", args.empty() ? "{}" : args}}}});
        }
      }
      out.push_back(ToJson(m));
    }
  }
  return out;
}

}  // namespace

standard::ModelCompat compatFor(const standard::Model& model) {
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

base::Result<std::string> buildBody(const standard::ModelRequest& request,
                                    const standard::ModelCompat& compat) {
  OJson body = OJson::object();
  body["model"] = request.model.ref.model_id.String();
  body["messages"] = Messages(request, compat);
  if (!request.tools.empty()) {
    OJson tools = OJson::array();
    for (const auto& t : request.tools) {
      OJson fn = OJson::object();
      fn["name"] = t.name;
      if (!t.description.empty()) fn["description"] = t.description;
      if (!t.parameters.Empty()) {
        if (auto ok = base::ValidateJsonStrict(t.parameters.Bytes()); !ok) {
          return base::Errorf("marshal request: parameters of tool {:?}: {}", t.name, ok.error());
        }
        // Ordered, so the schema goes out as written.
        fn["parameters"] = OJson::parse(t.parameters.Bytes(), nullptr, false);
      }
      tools.push_back(OJson{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  if (request.max_tokens && *request.max_tokens > 0) {
    body[compat.max_tokens_field == "max_tokens" ? "max_tokens" : "max_completion_tokens"] =
        *request.max_tokens;
  }
  if (!request.reasoning_effort.Empty() && compat.supports_reasoning_effort.value_or(true)) {
    body["reasoning_effort"] = request.reasoning_effort.String();
  }
  if (compat.supports_store.value_or(true)) body["store"] = false;
  body["stream"] = true;
  if (compat.supports_usage_in_streaming.value_or(true)) {
    body["stream_options"] = OJson{{"include_usage", true}};
  }
  return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string patchBody(std::string body, const standard::ModelRequest& request,
                      const standard::ModelCompat& compat) {
  auto patches =
      platform::ThinkingPatches(request.reasoning_effort.String(), request.model, compat);
  if (patches.empty()) return body;
  nlohmann::json generic;
  if (!DecodeExternalJSON(body, &generic) || !generic.is_object()) return body;
  for (const auto& p : patches) p.Apply(&generic);
  return generic.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace oru::model::provider::compat
