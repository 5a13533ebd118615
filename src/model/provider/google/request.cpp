// The generateContent request body.
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "model/provider/google/gemini.h"
#include "model/provider/google/schema.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::google {

namespace {

using Json = nlohmann::json;

std::string Str(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Str2(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Raw JSON written as it came, without the white space between tokens; an error when it is
// not one JSON value.
base::Result<std::string> CompactRaw(std::string_view raw, std::string_view what) {
  if (!Json::accept(raw)) {
    return base::Error::New(
        fmt::format("{} is not valid JSON: {}", what, base::Quote(raw.substr(0, 64))));
  }
  return base::CompactJsonText(raw);
}

// The inlineData or fileData part of an image, audio, video or file item, if it yields one.
std::optional<std::string> MediaPart(const standard::Content& c) {
  const std::string* type = nullptr;
  const std::string* data = nullptr;
  const std::string* url = nullptr;
  if (c.image) {
    type = &c.image->media_type, data = &c.image->data, url = &c.image->url;
  } else if (c.audio) {
    type = &c.audio->media_type, data = &c.audio->data, url = &c.audio->url;
  } else if (c.video) {
    type = &c.video->media_type, data = &c.video->data, url = &c.video->url;
  } else if (c.file) {
    type = &c.file->mime_type, data = &c.file->data, url = &c.file->url;
  } else {
    return std::nullopt;
  }
  if (!data->empty()) {
    return "{\"inlineData\":{\"mimeType\":" + Str(*type) +
           ",\"data\":" + Str(base::Base64Encode(*data)) + "}}";
  }
  if (!url->empty()) {
    std::string out = "{\"fileData\":{";
    if (!type->empty()) out += "\"mimeType\":" + Str(*type) + ",";
    return out + "\"fileUri\":" + Str(*url) + "}}";
  }
  return std::nullopt;
}

void Append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

// A replayed call without a signature of its own (history from another model, or from before
// signatures were kept) would be refused by Gemini 3 and later; the service documents this value
// for that case.
constexpr std::string_view kNoSignature = "skip_thought_signature_validator";

// Major version of a Gemini model id ("gemini-3-pro-preview" gives 3), 0 when there is none.
int GeminiMajor(std::string_view model_id) {
  size_t at = model_id.find("gemini-");
  if (at == std::string_view::npos) return 0;
  int major = 0;
  for (size_t i = at + 7; i < model_id.size() && model_id[i] >= '0' && model_id[i] <= '9'; ++i) {
    major = major * 10 + (model_id[i] - '0');
  }
  return major;
}

std::string ThoughtSignature(const standard::Content& c) {
  auto it = c.provider_metadata.find(std::string(kThoughtSignatureKey));
  if (it == c.provider_metadata.end()) return {};
  auto v = base::ParseJson(it->second.Bytes());
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The tool names of the calls in the history, by call id: a result that does not name its tool
// takes the name of its call, since the service wants one on every response.
using CallNames = std::map<std::string, std::string>;

base::Result<std::string> Parts(const standard::Message& m, bool signatures_required,
                                const CallNames& names) {
  bool first_call = true;
  std::string parts;
  for (const standard::Content& c : m.content) {
    if (c.text) {
      // Gemini refuses a part without data, so an empty text gives none.
      if (!c.text->text.empty()) Append(parts, "{\"text\":" + Str(c.text->text) + "}");
      continue;
    }
    if (c.tool_call) {
      std::string args = "{}";
      if (!c.tool_call->arguments.Empty()) {
        args = ORU_TRY(CompactRaw(c.tool_call->arguments.Bytes(),
                                  "arguments of tool call " + c.tool_call->name));
      }
      std::string part =
          "{\"functionCall\":{\"name\":" + Str(c.tool_call->name) + ",\"args\":" + args + "}";
      std::string signature = ThoughtSignature(c);
      if (signature.empty() && first_call && signatures_required) signature = kNoSignature;
      if (!signature.empty()) part += ",\"thoughtSignature\":" + Str(signature);
      first_call = false;
      Append(parts, part + "}");
      continue;
    }
    if (c.tool_result) {
      std::string output;
      for (const standard::Content& item : c.tool_result->content) {
        if (item.text) output += item.text->text;
      }
      std::string name = c.tool_result->name;
      if (auto it = names.find(c.tool_result->tool_call_id); name.empty() && it != names.end())
        name = it->second;
      Append(parts, "{\"functionResponse\":{\"name\":" + Str(name) +
                        ",\"response\":{\"output\":" + Str(output) + "}}}");
      for (const standard::Content& item : c.tool_result->content) {
        if (auto media = MediaPart(item)) Append(parts, *media);
      }
      continue;
    }
    if (auto media = MediaPart(c)) Append(parts, *media);
  }
  return parts;
}

// The effort of the request: the explicit one, else "off" when reasoning is switched off, else
// the reasoning settings' own.
standard::ReasoningEffort Effort(const standard::ModelRequest& request) {
  standard::ReasoningEffort effort = request.reasoning_effort;
  if (request.reasoning) {
    if (!request.reasoning->enabled) return standard::kReasoningEffortOff;
    if (effort.Empty()) effort = request.reasoning->effort;
  }
  return effort;
}

// generationConfig.thinkingConfig for a reasoning model: a thinking level for Gemini 3 and
// later, a token budget before that. Nothing when the request asks for nothing.
std::optional<Json> ThinkingConfig(const standard::ModelRequest& request) {
  if (!request.model.capabilities.reasoning) return std::nullopt;
  const standard::ReasoningEffort effort = Effort(request);
  std::optional<int64_t> budget;
  if (request.reasoning && request.reasoning->enabled) budget = request.reasoning->budget_tokens;
  if (effort.Empty() && !budget) return std::nullopt;
  const std::string id = request.model.ref.model_id.String();
  const bool flash = id.find("flash") != std::string::npos;
  const bool off = effort == standard::kReasoningEffortOff;
  Json config = Json::object();
  if (GeminiMajor(id) >= 3 && !budget) {
    std::string level = "HIGH";
    if (off || effort == standard::kReasoningEffortMinimal) {
      level = flash ? "MINIMAL" : "LOW";  // Pro models always think
    } else if (effort == standard::kReasoningEffortLow) {
      level = "LOW";
    } else if (effort == standard::kReasoningEffortMedium) {
      level = flash ? "MEDIUM" : "HIGH";
    }
    config["thinkingLevel"] = level;
  } else {
    int64_t tokens = 24576;
    if (budget) {
      tokens = *budget;
    } else if (off) {
      tokens = 0;
    } else if (effort == standard::kReasoningEffortMinimal) {
      tokens = 512;
    } else if (effort == standard::kReasoningEffortLow) {
      tokens = 2048;
    } else if (effort == standard::kReasoningEffortMedium) {
      tokens = 8192;
    } else if (effort == standard::kReasoningEffortXHigh ||
               effort == standard::kReasoningEffortMax) {
      tokens = flash ? 24576 : 32768;
    }
    // Pro models cannot switch thinking off; 128 is their least budget.
    if (tokens < 128 && id.find("pro") != std::string::npos) tokens = 128;
    config["thinkingBudget"] = tokens;
  }
  config["includeThoughts"] =
      !off && !(config.contains("thinkingBudget") && config["thinkingBudget"] == 0);
  return config;
}

}  // namespace

base::Result<std::string> EncodeRequestBody(const standard::ModelRequest& request) {
  const bool signatures_required = GeminiMajor(request.model.ref.model_id.String()) >= 3;
  std::string contents;
  std::string role, parts;
  auto flush = [&] {
    if (!parts.empty())
      Append(contents, fmt::format("{{\"role\":\"{}\",\"parts\":[{}]}}", role, parts));
    parts.clear();
  };
  const std::vector<standard::Message> messages =
      transform::PrepareMessages(request.messages, request.model);
  CallNames names;
  for (const standard::Message& m : messages) {
    for (const standard::Content& c : m.content) {
      if (c.tool_call) names[c.tool_call->id] = c.tool_call->name;
    }
  }
  for (const standard::Message& m : messages) {
    std::string these =
        ORU_TRY(Parts(m, signatures_required && m.role == standard::kRoleAssistant, names));
    if (these.empty()) continue;
    const char* r = m.role == standard::kRoleAssistant ? "model" : "user";
    // Turns alternate: a tool result followed by the user's text is one user turn.
    if (r != role) flush();
    role = r;
    Append(parts, these);
  }
  flush();
  std::string body = "{\"contents\":[" + contents + "]";

  std::string system;
  for (const standard::Content& c : request.system) {
    if (c.text && !c.text->text.empty()) Append(system, "{\"text\":" + Str(c.text->text) + "}");
  }
  if (!system.empty()) body += ",\"systemInstruction\":{\"role\":\"\",\"parts\":[" + system + "]}";

  if (!request.tools.empty()) {
    std::string decls;
    for (const standard::ToolDefinition& t : request.tools) {
      std::string d = "{\"name\":" + Str(t.name);
      if (!t.description.empty()) d += ",\"description\":" + Str(t.description);
      if (!t.parameters.Empty()) {
        std::string raw = ORU_TRY(CompactRaw(t.parameters.Bytes(), "parameters of tool " + t.name));
        // The service's Schema object knows only a subset of JSON Schema and refuses the rest.
        if (auto schema = GeminiSchema(nlohmann::ordered_json::parse(raw))) {
          d += ",\"parameters\":" +
               schema->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
      }
      Append(decls, d + "}");
    }
    body += ",\"tools\":[{\"functionDeclarations\":[" + decls + "]}]";
  }

  std::string gen;
  if (request.temperature) Append(gen, "\"temperature\":" + Json(*request.temperature).dump());
  if (request.top_p) Append(gen, "\"topP\":" + Json(*request.top_p).dump());
  if (request.max_tokens) Append(gen, "\"maxOutputTokens\":" + std::to_string(*request.max_tokens));
  if (auto thinking = ThinkingConfig(request)) Append(gen, "\"thinkingConfig\":" + Str2(*thinking));
  if (!gen.empty()) body += ",\"generationConfig\":{" + gen + "}";
  return body + "}";
}

}  // namespace oru::model::provider::google
