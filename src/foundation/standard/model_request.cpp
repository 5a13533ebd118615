#include "foundation/standard/model_request.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

const base::Error& ErrStreamWithoutOutput() {
  static const base::Error err = base::Error::Sentinel(
      "model stream completed without a complete message event and without any output");
  return err;
}

void to_json(nlohmann::json& j, const ToolChoice& v) {
  j = nlohmann::json{{"mode", v.mode}};
  if (!v.name.empty()) j["name"] = v.name;
}

void from_json(const nlohmann::json& j, ToolChoice& v) {
  using namespace jsonutil;
  RequireObject(j, "tool choice");
  Get(j, "mode", v.mode);
  Get(j, "name", v.name);
}

void to_json(nlohmann::json& j, const ResponseFormat& v) {
  j = nlohmann::json{{"type", v.type}};
  if (!v.schema.Empty()) j["schema"] = jsonutil::Raw(v.schema);
}

void from_json(const nlohmann::json& j, ResponseFormat& v) {
  using namespace jsonutil;
  RequireObject(j, "response format");
  Get(j, "type", v.type);
  GetRaw(j, "schema", v.schema);
}

void to_json(nlohmann::json& j, const ReasoningConfig& v) {
  j = nlohmann::json{{"enabled", v.enabled}};
  if (!v.effort.Empty()) j["effort"] = v.effort;
  if (v.budget_tokens) j["budget_tokens"] = *v.budget_tokens;
}

void from_json(const nlohmann::json& j, ReasoningConfig& v) {
  using namespace jsonutil;
  RequireObject(j, "reasoning config");
  Get(j, "enabled", v.enabled);
  Get(j, "effort", v.effort);
  Get(j, "budget_tokens", v.budget_tokens);
}

void to_json(nlohmann::json& j, const ModelRequest& v) {
  using namespace jsonutil;
  j = nlohmann::json{
      {"request_id", v.request_id}, {"turn_id", v.turn_id}, {"cycle_id", v.cycle_id}};
  if (!v.session_id.Empty()) j["session_id"] = v.session_id;
  j["model"] = v.model;
  j["protocol_id"] = v.protocol_id;
  if (!v.system.empty()) j["system"] = v.system;
  j["messages"] = v.messages;
  if (!v.tools.empty()) j["tools"] = v.tools;
  j["tool_choice"] = v.tool_choice;
  if (v.temperature) j["temperature"] = *v.temperature;
  if (v.top_p) j["top_p"] = *v.top_p;
  if (v.max_tokens) j["max_tokens"] = *v.max_tokens;
  if (!v.stop_sequences.empty()) j["stop_sequences"] = v.stop_sequences;
  if (v.response_format) j["response_format"] = *v.response_format;
  if (!v.reasoning_effort.Empty()) j["reasoning_effort"] = v.reasoning_effort;
  if (v.reasoning) j["reasoning"] = *v.reasoning;
  if (!v.extensions.empty()) j["extensions"] = RawMap(v.extensions);
}

void from_json(const nlohmann::json& j, ModelRequest& v) {
  using namespace jsonutil;
  RequireObject(j, "model request");
  Get(j, "request_id", v.request_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "session_id", v.session_id);
  Get(j, "model", v.model);
  Get(j, "protocol_id", v.protocol_id);
  Get(j, "system", v.system);
  Get(j, "messages", v.messages);
  Get(j, "tools", v.tools);
  Get(j, "tool_choice", v.tool_choice);
  Get(j, "temperature", v.temperature);
  Get(j, "top_p", v.top_p);
  Get(j, "max_tokens", v.max_tokens);
  Get(j, "stop_sequences", v.stop_sequences);
  Get(j, "response_format", v.response_format);
  Get(j, "reasoning_effort", v.reasoning_effort);
  Get(j, "reasoning", v.reasoning);
  GetRawMap(j, "extensions", v.extensions);
}

void to_json(nlohmann::json& j, const ToolCallEvent& v) {
  j = nlohmann::json{
      {"id", v.id}, {"name", v.name}, {"arguments", v.arguments}, {"index", v.index}};
}

void from_json(const nlohmann::json& j, ToolCallEvent& v) {
  using namespace jsonutil;
  RequireObject(j, "tool call event");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "arguments", v.arguments);
  Get(j, "index", v.index);
}

void to_json(nlohmann::json& j, const ModelEventData& v) {
  j = nlohmann::json::object();
  if (!v.text.empty()) j["text"] = v.text;
  if (v.tool_call) j["tool_call"] = *v.tool_call;
  if (v.usage) j["usage"] = *v.usage;
  if (v.message) j["message"] = *v.message;
  if (!v.stop_reason.Empty()) j["stop_reason"] = v.stop_reason;
}

void from_json(const nlohmann::json& j, ModelEventData& v) {
  using namespace jsonutil;
  RequireObject(j, "model event data");
  Get(j, "text", v.text);
  Get(j, "tool_call", v.tool_call);
  Get(j, "usage", v.usage);
  Get(j, "message", v.message);
  Get(j, "stop_reason", v.stop_reason);
}

void to_json(nlohmann::json& j, const ModelEvent& v) {
  j = nlohmann::json{
      {"request_id", v.request_id}, {"cycle_id", v.cycle_id}, {"type", v.type}, {"data", v.data}};
}

void from_json(const nlohmann::json& j, ModelEvent& v) {
  using namespace jsonutil;
  RequireObject(j, "model event");
  Get(j, "request_id", v.request_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "type", v.type);
  Get(j, "data", v.data);
}

}  // namespace oru::foundation::standard
