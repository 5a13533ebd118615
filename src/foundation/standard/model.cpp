#include "foundation/standard/model.h"

#include "foundation/standard/json_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {

bool ModelCapabilities::IsZero() const {
  return interleaved_field.empty() && reasoning_options.empty() && !streaming && !tools &&
         !parallel_tools && !tool_choice && !structured_output && !system_prompt &&
         !prompt_caching && !usage_streaming && !continuation && !reasoning && !temperature &&
         !image_input && !audio_input && !video_input && !pdf_input && !file_input &&
         !image_output && !audio_output && !attachment && !open_weights;
}

std::optional<std::vector<std::string>> ModelCapabilities::ThinkingLevels() const {
  if (!reasoning) return std::nullopt;
  for (const auto& option : reasoning_options) {
    if (option.type == "effort" && !option.values.empty()) return option.values;
  }
  return std::nullopt;
}

std::string ModelCompat::MaxTokensFieldName() const {
  return max_tokens_field == "max_tokens" ? max_tokens_field : "max_completion_tokens";
}

std::pair<std::string, bool> ModelCompat::MapThinkingLevel(std::string_view level) const {
  auto it = thinking_level_map.find(std::string(level));
  if (it == thinking_level_map.end()) return {std::string(level), true};
  if (!it->second) return {std::string(), false};
  return {*it->second, true};
}

const std::map<std::string, base::RawJson>* Model::ModePatch() const {
  if (default_mode.empty()) return nullptr;
  for (const auto& mode : modes) {
    if (mode.id == default_mode) return &mode.body;
  }
  return nullptr;
}

const ModelCostRates* Model::ModeCostRates() const {
  if (default_mode.empty()) return nullptr;
  for (const auto& mode : modes) {
    if (mode.id == default_mode) return mode.cost ? &*mode.cost : nullptr;
  }
  return nullptr;
}

bool IsValid(const ReasoningEffort& effort) {
  for (const auto* v : {&kReasoningEffortOff, &kReasoningEffortMinimal, &kReasoningEffortLow,
                        &kReasoningEffortMedium, &kReasoningEffortHigh, &kReasoningEffortXHigh,
                        &kReasoningEffortMax}) {
    if (effort == *v) return true;
  }
  return false;
}

bool Valid(const MediaProtocol& protocol) {
  for (const auto* v :
       {&kMediaProtocolTencentASR, &kMediaProtocolAzureImages, &kMediaProtocolOpenAIImages,
        &kMediaProtocolOpenAISpeech, &kMediaProtocolOpenRouterImages,
        &kMediaProtocolGoogleGeminiImage, &kMediaProtocolGoogleVertexImage,
        &kMediaProtocolGoogleGeminiSpeech, &kMediaProtocolOpenAITranscription}) {
    if (protocol == *v) return true;
  }
  return false;
}

std::optional<ModelKind> ModelKindOf(const Capability& capability) {
  if (capability == kCapabilityImage) return kModelKindImage;
  if (capability == kCapabilitySpeech) return kModelKindSpeech;
  if (capability == kCapabilityTranscribe) return kModelKindTranscription;
  return std::nullopt;
}

ModelCapabilities FallbackModelCapabilities() {
  ModelCapabilities caps;
  caps.streaming = true;
  caps.tools = true;
  caps.parallel_tools = true;
  caps.tool_choice = true;
  caps.system_prompt = true;
  caps.usage_streaming = true;
  return caps;
}

Model FallbackModel(const ModelRef& ref, const ProtocolID& protocol_id) {
  Model m;
  m.ref = ref;
  m.protocol_id = protocol_id.Empty() ? ProtocolID(kDefaultProtocolID) : protocol_id;
  m.display_name = ref.model_id.Empty() ? ref.String() : ref.model_id.String();
  m.context_window = 128000;
  m.max_output = 8192;
  m.capabilities = FallbackModelCapabilities();
  return m;
}

ModelCapabilities ResolveCapabilities(const ModelCapabilities& caps,
                                      const ModelCapabilityOverride& o) {
  ModelCapabilities out = caps;
  auto apply = [](bool& field, const std::optional<bool>& value) {
    if (value) field = *value;
  };
  apply(out.streaming, o.streaming);
  apply(out.tools, o.tools);
  apply(out.parallel_tools, o.parallel_tools);
  apply(out.tool_choice, o.tool_choice);
  apply(out.structured_output, o.structured_output);
  apply(out.system_prompt, o.system_prompt);
  apply(out.prompt_caching, o.prompt_caching);
  apply(out.usage_streaming, o.usage_streaming);
  apply(out.continuation, o.continuation);
  apply(out.reasoning, o.reasoning);
  apply(out.temperature, o.temperature);
  apply(out.image_input, o.image_input);
  apply(out.audio_input, o.audio_input);
  apply(out.video_input, o.video_input);
  apply(out.pdf_input, o.pdf_input);
  apply(out.file_input, o.file_input);
  apply(out.image_output, o.image_output);
  apply(out.audio_output, o.audio_output);
  apply(out.attachment, o.attachment);
  apply(out.open_weights, o.open_weights);
  return out;
}

Model ResolveModel(const Model& model, const ProtocolID& protocol_id, const ModelOverride& o) {
  Model out = model.Clone();
  if (!protocol_id.Empty()) out.protocol_id = protocol_id;
  if (!o.display_name.empty()) out.display_name = o.display_name;
  if (o.context_window) out.context_window = *o.context_window;
  if (o.max_input) out.max_input = *o.max_input;
  if (o.max_output) out.max_output = *o.max_output;
  if (o.capabilities) out.capabilities = ResolveCapabilities(out.capabilities, *o.capabilities);
  if (o.cost_rates) out.cost_rates = *o.cost_rates;
  if (!o.mode.empty()) {
    for (const auto& mode : out.modes) {
      if (mode.id == o.mode) {
        out.default_mode = o.mode;
        break;
      }
    }
  }
  return out;
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" starts a two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A path that is already in its escaped form is kept; otherwise bytes outside the path's
// allowed set are percent-encoded.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]/%";
  bool clean = true;
  for (unsigned char c : path) {
    if (!IsUnreserved(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(path);
  static constexpr std::string_view kKeep = "$&+,/:;=@";
  std::string out;
  for (unsigned char c : path) {
    if (IsUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == '%') {
      out.push_back('%');  // already validated as an escape
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  size_t bracket = host.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return true;
  if (host.front() == '[' && bracket == std::string_view::npos) return false;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SanitizeEndpoint(std::string_view text) {
  if (text.empty()) return "";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "";
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return "";
    rest = rest.substr(0, hash);
  }
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other && i > 0) continue;
    if (c == ':') {
      if (i == 0) return "";  // missing scheme
      for (char s : rest.substr(0, i)) {
        scheme.push_back((s >= 'A' && s <= 'Z') ? static_cast<char>(s + 32) : s);
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  std::optional<std::string_view> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!scheme.empty() && !rest.empty() && rest.front() != '/') {
    out += rest;  // opaque form
  } else if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidEscapes(authority.substr(0, at))) return "";
      authority = authority.substr(at + 1);
    }
    if (!ValidEscapes(authority) || (!authority.empty() && !ValidPort(authority))) return "";
    if (!ValidEscapes(path)) return "";
    out += "//";
    out += authority;
    out += EscapePath(path);
  } else {
    if (!ValidEscapes(rest)) return "";
    if (scheme.empty()) {
      size_t colon = rest.find(':');
      size_t slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return "";  // a colon in the first segment of a relative reference
      }
    }
    out += EscapePath(rest);
  }
  if (query) {
    out += "?";
    out += *query;
  }
  return out;
}

std::string DefaultProtocolEndpoint(const ProtocolID& protocol_id) {
  const std::string& id = protocol_id.String();
  if (id == "openai-chat-completions" || id == "openai-responses" ||
      id == "openai-codex-responses" || id == "azure-openai-responses") {
    return "https://api.openai.com/v1";
  }
  if (id == "anthropic-messages") return "https://api.anthropic.com";
  if (id == "google-generative-ai" || id == "google-vertex") {
    return "https://generativelanguage.googleapis.com";
  }
  if (id == "mistral-conversations") return "https://api.mistral.ai/v1";
  return "";
}

base::Result<void> ValidateModel(const Model& model) {
  const base::Error& contract = ErrInvalidContract();
  if (model.ref.provider_id.Empty()) {
    return base::Errorf("{}: Model ProviderID cannot be empty", contract);
  }
  if (model.ref.model_id.Empty())
    return base::Errorf("{}: Model ModelID cannot be empty", contract);
  if (model.protocol_id.Empty()) {
    return base::Errorf("{}: Model ProtocolID cannot be empty", contract);
  }
  if (model.context_window <= 0) return base::Errorf("{}: ContextWindow must be > 0", contract);
  if (model.max_output < 0) return base::Errorf("{}: MaxOutput must be >= 0", contract);
  if (model.max_input < 0) return base::Errorf("{}: MaxInput must be >= 0", contract);
  if (model.max_input > model.context_window) {
    return base::Errorf("{}: MaxInput cannot exceed ContextWindow", contract);
  }
  if (model.max_output > model.context_window) {
    return base::Errorf("{}: MaxOutput cannot exceed ContextWindow", contract);
  }
  return base::Ok();
}

using jsonutil::Get;
using jsonutil::Json;

namespace {

// The twenty flags with their keys, shared by the capabilities and their override.
template <typename Caps, typename F>
void ForEachFlag(Caps& c, F&& f) {
  f("streaming", c.streaming);
  f("tools", c.tools);
  f("parallel_tools", c.parallel_tools);
  f("tool_choice", c.tool_choice);
  f("structured_output", c.structured_output);
  f("system_prompt", c.system_prompt);
  f("prompt_caching", c.prompt_caching);
  f("usage_streaming", c.usage_streaming);
  f("continuation", c.continuation);
  f("reasoning", c.reasoning);
  f("temperature", c.temperature);
  f("image_input", c.image_input);
  f("audio_input", c.audio_input);
  f("video_input", c.video_input);
  f("pdf_input", c.pdf_input);
  f("file_input", c.file_input);
  f("image_output", c.image_output);
  f("audio_output", c.audio_output);
  f("attachment", c.attachment);
  f("open_weights", c.open_weights);
}

void PutOptBool(Json& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}

using jsonutil::PutStr;

}  // namespace

void to_json(Json& j, const ReasoningOption& v) {
  j = Json{{"type", v.type}};
  if (!v.values.empty()) j["values"] = v.values;
  if (v.min != 0) j["min"] = v.min;
  if (v.max != 0) j["max"] = v.max;
}

void from_json(const Json& j, ReasoningOption& v) {
  jsonutil::RequireObject(j, "ReasoningOption");
  Get(j, "type", v.type);
  Get(j, "values", v.values);
  Get(j, "min", v.min);
  Get(j, "max", v.max);
}

void to_json(Json& j, const ModelCapabilities& v) {
  j = Json::object();
  PutStr(j, "interleaved_field", v.interleaved_field);
  if (!v.reasoning_options.empty()) j["reasoning_options"] = v.reasoning_options;
  ForEachFlag(v, [&](const char* key, const bool& flag) { j[key] = flag; });
}

void from_json(const Json& j, ModelCapabilities& v) {
  jsonutil::RequireObject(j, "ModelCapabilities");
  Get(j, "interleaved_field", v.interleaved_field);
  Get(j, "reasoning_options", v.reasoning_options);
  ForEachFlag(v, [&](const char* key, bool& flag) { Get(j, key, flag); });
}

void to_json(Json& j, const ModelMode& v) {
  j = Json{{"id", v.id}};
  if (v.cost) j["cost"] = *v.cost;
  if (!v.body.empty()) j["body"] = jsonutil::RawMap(v.body);
}

void from_json(const Json& j, ModelMode& v) {
  jsonutil::RequireObject(j, "ModelMode");
  Get(j, "id", v.id);
  Get(j, "cost", v.cost);
  jsonutil::GetRawMap(j, "body", v.body);
}

void to_json(Json& j, const ModelCompat& v) {
  j = Json::object();
  PutOptBool(j, "supports_developer_role", v.supports_developer_role);
  PutOptBool(j, "supports_reasoning_effort", v.supports_reasoning_effort);
  PutOptBool(j, "supports_usage_in_streaming", v.supports_usage_in_streaming);
  PutStr(j, "max_tokens_field", v.max_tokens_field);
  PutOptBool(j, "supports_store", v.supports_store);
  PutOptBool(j, "requires_reasoning_content", v.requires_reasoning_content_on_assistant_messages);
  PutOptBool(j, "requires_thinking_signature", v.requires_thinking_signature);
  PutStr(j, "thinking_format", v.thinking_format);
  if (!v.thinking_level_map.empty()) {
    Json m = Json::object();
    for (const auto& [level, value] : v.thinking_level_map) {
      m[level] = value ? Json(*value) : Json(nullptr);
    }
    j["thinking_level_map"] = std::move(m);
  }
  PutOptBool(j, "supports_strict_mode", v.supports_strict_mode);
  PutOptBool(j, "supports_long_cache_retention", v.supports_long_cache_retention);
  PutStr(j, "cache_control_format", v.cache_control_format);
}

void from_json(const Json& j, ModelCompat& v) {
  jsonutil::RequireObject(j, "ModelCompat");
  Get(j, "supports_developer_role", v.supports_developer_role);
  Get(j, "supports_reasoning_effort", v.supports_reasoning_effort);
  Get(j, "supports_usage_in_streaming", v.supports_usage_in_streaming);
  Get(j, "max_tokens_field", v.max_tokens_field);
  Get(j, "supports_store", v.supports_store);
  Get(j, "requires_reasoning_content", v.requires_reasoning_content_on_assistant_messages);
  Get(j, "requires_thinking_signature", v.requires_thinking_signature);
  Get(j, "thinking_format", v.thinking_format);
  if (auto it = j.find("thinking_level_map"); it != j.end() && !it->is_null()) {
    jsonutil::RequireObject(*it, "thinking_level_map");
    v.thinking_level_map.clear();
    for (auto m = it->begin(); m != it->end(); ++m) {
      std::optional<std::string> value;
      if (!m.value().is_null()) value = m.value().get<std::string>();
      v.thinking_level_map[m.key()] = std::move(value);
    }
  }
  Get(j, "supports_strict_mode", v.supports_strict_mode);
  Get(j, "supports_long_cache_retention", v.supports_long_cache_retention);
  Get(j, "cache_control_format", v.cache_control_format);
}

void to_json(Json& j, const Model& v) {
  j = Json{{"ref", v.ref}, {"protocol_id", v.protocol_id}};
  if (!v.kind.Empty()) j["kind"] = v.kind;
  if (!v.media_protocol.Empty()) j["media_protocol"] = v.media_protocol;
  PutStr(j, "display_name", v.display_name);
  PutStr(j, "family", v.family);
  PutStr(j, "description", v.description);
  PutStr(j, "status", v.status);
  PutStr(j, "endpoint", v.endpoint);
  if (!v.modes.empty()) j["modes"] = v.modes;
  PutStr(j, "default_mode", v.default_mode);
  PutStr(j, "knowledge_cutoff", v.knowledge_cutoff);
  PutStr(j, "release_date", v.release_date);
  PutStr(j, "last_updated", v.last_updated);
  j["context_window"] = v.context_window;
  if (v.max_input != 0) j["max_input"] = v.max_input;
  j["max_output"] = v.max_output;
  j["capabilities"] = v.capabilities;
  if (v.cost_rates) j["cost_rates"] = *v.cost_rates;
  if (v.compat) j["compat"] = *v.compat;
}

void from_json(const Json& j, Model& v) {
  jsonutil::RequireObject(j, "Model");
  Get(j, "ref", v.ref);
  Get(j, "protocol_id", v.protocol_id);
  Get(j, "kind", v.kind);
  Get(j, "media_protocol", v.media_protocol);
  Get(j, "display_name", v.display_name);
  Get(j, "family", v.family);
  Get(j, "description", v.description);
  Get(j, "status", v.status);
  Get(j, "endpoint", v.endpoint);
  Get(j, "modes", v.modes);
  Get(j, "default_mode", v.default_mode);
  Get(j, "knowledge_cutoff", v.knowledge_cutoff);
  Get(j, "release_date", v.release_date);
  Get(j, "last_updated", v.last_updated);
  Get(j, "context_window", v.context_window);
  Get(j, "max_input", v.max_input);
  Get(j, "max_output", v.max_output);
  Get(j, "capabilities", v.capabilities);
  Get(j, "cost_rates", v.cost_rates);
  Get(j, "compat", v.compat);
}

void to_json(Json& j, const ModelCapabilityOverride& v) {
  j = Json::object();
  ForEachFlag(v,
              [&](const char* key, const std::optional<bool>& flag) { PutOptBool(j, key, flag); });
}

void from_json(const Json& j, ModelCapabilityOverride& v) {
  jsonutil::RequireObject(j, "ModelCapabilityOverride");
  ForEachFlag(v, [&](const char* key, std::optional<bool>& flag) { Get(j, key, flag); });
}

void to_json(Json& j, const ModelOverride& v) {
  j = Json::object();
  PutStr(j, "display_name", v.display_name);
  if (v.context_window) j["context_window"] = *v.context_window;
  if (v.max_input) j["max_input"] = *v.max_input;
  if (v.max_output) j["max_output"] = *v.max_output;
  if (v.capabilities) j["capabilities"] = *v.capabilities;
  if (v.cost_rates) j["cost_rates"] = *v.cost_rates;
  PutStr(j, "mode", v.mode);
}

void from_json(const Json& j, ModelOverride& v) {
  jsonutil::RequireObject(j, "ModelOverride");
  Get(j, "display_name", v.display_name);
  Get(j, "context_window", v.context_window);
  Get(j, "max_input", v.max_input);
  Get(j, "max_output", v.max_output);
  Get(j, "capabilities", v.capabilities);
  Get(j, "cost_rates", v.cost_rates);
  Get(j, "mode", v.mode);
}

void to_json(Json& j, const ModelSnapshot& v) {
  j = Json{{"model", v.model}, {"history_ownership", v.history_ownership}};
  if (!v.reasoning.Empty()) j["reasoning"] = v.reasoning;
  if (v.max_parallel_tool_calls != 0) j["max_parallel_tool_calls"] = v.max_parallel_tool_calls;
  j["strict_schema"] = v.strict_schema;
}

void from_json(const Json& j, ModelSnapshot& v) {
  jsonutil::RequireObject(j, "ModelSnapshot");
  Get(j, "model", v.model);
  Get(j, "history_ownership", v.history_ownership);
  Get(j, "reasoning", v.reasoning);
  Get(j, "max_parallel_tool_calls", v.max_parallel_tool_calls);
  Get(j, "strict_schema", v.strict_schema);
}

}  // namespace oru::foundation::standard
