// The generateContent request body.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "model/provider/google/gemini.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::google {

namespace {

using Json = nlohmann::json;

std::string Str(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Raw JSON written as it came, without the white space between tokens; an error when it is
// not one JSON value.
base::Result<std::string> CompactRaw(std::string_view raw, std::string_view what) {
  if (!Json::accept(raw)) {
    return base::Error::New(fmt::format("{} is not valid JSON: {}", what, base::Quote(raw.substr(0, 64))));
  }
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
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
    return "{\"inlineData\":{\"mimeType\":" + Str(*type) + ",\"data\":" + Str(base::Base64Encode(*data)) + "}}";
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

base::Result<std::string> Parts(const standard::Message& m) {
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
        args = ORU_TRY(CompactRaw(c.tool_call->arguments.Bytes(), "arguments of tool call " + c.tool_call->name));
      }
      Append(parts, "{\"functionCall\":{\"name\":" + Str(c.tool_call->name) + ",\"args\":" + args + "}}");
      continue;
    }
    if (c.tool_result) {
      std::string output;
      for (const standard::Content& item : c.tool_result->content) {
        if (item.text) output += item.text->text;
      }
      Append(parts, "{\"functionResponse\":{\"name\":" + Str(c.tool_result->name) +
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

}  // namespace

base::Result<std::string> EncodeRequestBody(const standard::ModelRequest& request) {
  std::string contents;
  for (const standard::Message& m : transform::PrepareMessages(request.messages, request.model)) {
    std::string parts = ORU_TRY(Parts(m));
    if (parts.empty()) continue;
    const char* role = m.role == standard::kRoleAssistant ? "model" : "user";
    Append(contents, fmt::format("{{\"role\":\"{}\",\"parts\":[{}]}}", role, parts));
  }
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
        d += ",\"parameters\":" + ORU_TRY(CompactRaw(t.parameters.Bytes(), "parameters of tool " + t.name));
      }
      Append(decls, d + "}");
    }
    body += ",\"tools\":[{\"functionDeclarations\":[" + decls + "]}]";
  }

  std::string gen;
  if (request.temperature) Append(gen, "\"temperature\":" + Json(*request.temperature).dump());
  if (request.top_p) Append(gen, "\"topP\":" + Json(*request.top_p).dump());
  if (request.max_tokens) Append(gen, "\"maxOutputTokens\":" + std::to_string(*request.max_tokens));
  if (!gen.empty()) body += ",\"generationConfig\":{" + gen + "}";
  return body + "}";
}

}  // namespace oru::model::provider::google
