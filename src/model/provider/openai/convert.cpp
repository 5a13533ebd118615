/*
 * Turns a ModelRequest into the JSON body of a Chat Completions call. Both entry points resolve
 * the compat record, have WriteMessages stream the history through a MessageWriter into text, and
 * let BodyMembers build the other members as a Json value. ConvertRequest then parses the text
 * into that value, while WriteRequestBody splices it into the final string. Media found in tool
 * results waits in the writer until a message of another role or the end of the history.
 * Hand-written object literals list their keys in sorted order, because the text has to equal
 * nlohmann's dump byte for byte.
 */
#include "model/provider/openai/convert.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "model/provider/transform/prepare.h"

namespace oru::model::provider::openai {

namespace {

using Json = nlohmann::json;
using standard::Content;

constexpr std::string_view kToolErrorText = "[Tool execution error]";

// An empty string counts as blank too. The set is ASCII only, so a no-break space makes a name
// non-blank.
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

// Compact, with non-ASCII characters left unescaped. The replace handler matters: the default one
// throws on invalid UTF-8, so one bad byte in a message would abort the whole conversion.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bytes below are those nlohmann's compact dump would give for the same value: members in
// key order, strings escaped as it escapes them (invalid UTF-8 is left to it).
void AppendString(std::string& out, std::string_view s) {
  if (!base::ValidUtf8(s)) {
    out += Dump(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. For a"b the loop meets the quote at i = 1, appends "a",
  // sets run to 2 and writes the escape; the append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would be taken for
    // control characters below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, std::string_view::npos);
  out.push_back('"');
}

// Writes the messages array straight to text, without building its values first.
class MessageWriter {
 public:
  // Keeps a view of the role and a reference to the output, so both must outlive the writer. The
  // array is opened here and stays unfinished until Close.
  MessageWriter(std::string_view system_role, std::string* out)
      : system_role_(system_role), out_(*out) {
    out_.push_back('[');
  }

  void System(const std::string& text) { Simple(text, system_role_); }

  base::Result<void> Add(const standard::Message& m) {
    // Successive tool messages skip the flush, so the results of one turn stay adjacent, as the
    // protocol expects after an assistant's tool calls. Two results with an image each, then a
    // user message, give tool, tool, user with both images, user.
    if (m.role != standard::kRoleTool) Flush();
    if (m.role == standard::kRoleTool) return Tool(m);
    if (m.role == standard::kRoleUser) return User(m);
    if (m.role == standard::kRoleSystem) {
      // One message per text content, empty texts included; contents without text are dropped.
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
    // A single part of another type, such as a file, switches the label for the whole batch.
    for (const Json& p : pending_) images = images && p["type"] == "image_url";
    Open();
    out_ += R"({"content":[)";
    TextPart(images ? "Attached image(s) from tool result:" : "Attached media from tool result:");
    for (const Json& p : pending_) {
      out_.push_back(',');
      out_ += Dump(p);
    }
    // Without this the next flush would send the same media again.
    pending_.clear();
    out_ += R"(],"role":"user"})";
  }

  // Flushes first because a history may end with tool messages, and nothing can be added once the
  // bracket is written.
  void Close() {
    Flush();
    out_.push_back(']');
  }

 private:
  // Separates messages with commas. Each message calls it once, before its own opening brace; a
  // second call would leave a stray comma.
  void Open() {
    if (any_) out_.push_back(',');
    any_ = true;
  }

  void Simple(std::string_view text, std::string_view role) {
    Open();
    out_ += R"({"content":)";
    AppendString(out_, text);
    out_ += R"(,"role":)";
    AppendString(out_, role);
    out_.push_back('}');
  }

  void TextPart(std::string_view text) {
    out_ += R"({"text":)";
    AppendString(out_, text);
    out_ += R"(,"type":"text"})";
  }

  base::Result<void> Tool(const standard::Message& m) {
    for (const Content& c : m.content) {
      if (!c.tool_result) continue;
      const standard::ToolResultContent& r = *c.tool_result;
      std::string text;
      for (const Content& inner : r.content) {
        if (inner.text) text += inner.text->text;
      }
      // The placeholder is for failed results alone. A successful result without text goes out
      // with empty content.
      if (text.empty() && r.is_error) text = kToolErrorText;
      Open();
      out_ += R"({"content":)";
      AppendString(out_, text);
      out_ += R"(,"role":"tool","tool_call_id":)";
      AppendString(out_, r.tool_call_id);
      out_.push_back('}');
      for (const Content& inner : r.content) {
        // An unsupported audio type ends the conversion here with the output half written;
        // WriteMessages passes the error on and drops its text.
        auto part = ORU_TRY(openAIInputPart(inner));
        if (part) pending_.push_back(std::move(*part));
      }
    }
    return base::Ok();
  }

  base::Result<void> User(const standard::Message& m) {
    // One slot per content, filled before anything is written, because the presence of media
    // decides between string and array form. It also means each file is encoded once and keeps its
    // place among the texts.
    std::vector<std::optional<Json>> media(m.content.size());
    bool any = false;
    std::string text;
    for (size_t i = 0; i < m.content.size(); i++) {
      const Content& c = m.content[i];
      if (c.text) text += c.text->text;
      media[i] = ORU_TRY(openAIInputPart(c));
      any = any || media[i].has_value();
    }
    if (!any) {
      // Texts are joined without a separator: "a" and "b" become "ab", and no contents at all give
      // an empty string.
      Simple(text, "user");
      return base::Ok();
    }
    Open();
    out_ += R"({"content":[)";
    bool first = true;
    auto next = [&] {
      if (!first) out_.push_back(',');
      first = false;
    };
    for (size_t i = 0; i < m.content.size(); i++) {
      if (m.content[i].text) {
        next();
        TextPart(m.content[i].text->text);
      }
      if (media[i]) {
        next();
        out_ += Dump(*media[i]);
      }
    }
    out_ += R"(],"role":"user"})";
    return base::Ok();
  }

  void Assistant(const standard::Message& m) {
    std::string text;
    std::string reasoning;
    bool calls = false;
    for (const Content& c : m.content) {
      if (c.text) text += c.text->text;
      if (c.reasoning && !c.reasoning->summary.empty()) {
        // Reasoning summaries are joined with a newline, unlike texts, which are joined directly.
        if (!reasoning.empty()) reasoning += '\n';
        reasoning += c.reasoning->summary;
      }
      calls = calls || c.tool_call;
    }
    Open();
    out_.push_back('{');
    bool first = true;
    auto member = [&](std::string_view key) {
      if (!first) out_.push_back(',');
      first = false;
      out_ += key;
    };
    // Content is left out only when tool calls stand in its place, so an assistant message with
    // neither still carries an empty string.
    if (!text.empty() || !calls) {
      member(R"("content":)");
      AppendString(out_, text);
    }
    if (!reasoning.empty()) {
      member(R"("reasoning_content":)");
      AppendString(out_, reasoning);
    }
    member(R"("role":"assistant")");
    if (calls) {
      member(R"("tool_calls":[)");
      bool firstCall = true;
      for (const Content& c : m.content) {
        if (!c.tool_call) continue;
        if (!firstCall) out_.push_back(',');
        firstCall = false;
        out_ += R"({"function":{"arguments":)";
        // The protocol wants arguments as a string holding JSON, not as a nested object, so the
        // raw bytes are escaped: {"a":1} goes out as "{\"a\":1}".
        AppendString(out_, c.tool_call->arguments.Bytes());
        out_ += R"(,"name":)";
        AppendString(out_, c.tool_call->name);
        out_ += R"(},"id":)";
        AppendString(out_, c.tool_call->id);
        out_ += R"(,"type":"function"})";
      }
      out_.push_back(']');
    }
    out_.push_back('}');
  }

  std::string_view system_role_;
  std::string& out_;
  bool any_ = false;
  std::vector<Json> pending_;
};

// Derives the key from the stable system sections alone, so changes to other sections or the
// history leave it as it was. The result is "oru-" plus the first 32 hex digits of the hash, 36
// characters in all.
std::optional<std::string> PromptCacheKey(const standard::ModelRequest& request) {
  if (!request.model.capabilities.prompt_caching) return std::nullopt;
  std::string fed;
  bool any = false;
  for (const Content& c : request.system) {
    if (c.cache_hint.String() != "stable" || !c.text) continue;
    fed += c.text->text;
    // The terminator keeps section borders in the hash: "AB", "C" and "A", "BC" would otherwise
    // give the same key.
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
  // The compat map can rename the level or suppress it; with "high" mapped to "max", "max" is
  // sent.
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
  // A type outside the three above leaves the member out instead of failing the request.
  return std::nullopt;
}

}  // namespace

// A model's own record is taken whole and not merged with the values below, so a field it leaves
// unset does not fall back to them.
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

namespace {

// The messages array as text.
base::Result<std::string> WriteMessages(const standard::ModelRequest& request,
                                        const standard::ModelCompat& compat) {
  std::string out;
  MessageWriter writer(compat.DeveloperRole() ? "developer" : "system", &out);
  for (const Content& c : request.system) {
    // Empty system sections are skipped here, whereas an empty text in a system message of the
    // history is still written.
    if (c.text && !c.text->text.empty()) writer.System(c.text->text);
  }
  ORU_TRY(transform::VisitPreparedMessages(
      request.messages, request.model,
      [&](const standard::Message& m) { return writer.Add(m); }));
  writer.Close();
  return out;
}

// Every member of the body but the messages.
Json BodyMembers(const standard::ModelRequest& request, const standard::ModelCompat& compat) {
  const standard::Model& model = request.model;
  Json body = {{"model", model.ref.model_id.String()}};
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
  // Presence decides, not value, so a limit of 0 is sent. The member's name comes from the compat
  // record.
  if (request.max_tokens) body[compat.MaxTokensFieldName()] = *request.max_tokens;
  if (auto effort = ReasoningEffort(request, compat)) body["reasoning_effort"] = *effort;
  if (auto format = ResponseFormat(request.response_format)) body["response_format"] = *format;
  if (auto key = PromptCacheKey(request)) body["prompt_cache_key"] = *key;
  if (compat.Store()) body["store"] = false;
  body["stream_options"] = Json{{"include_usage", compat.UsageInStreaming()}};

  // Applied last, so the default mode's members overwrite those set above. A value that does not
  // parse is skipped and leaves the earlier one in place.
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

constexpr std::string_view kMessagesKey = "messages";

}  // namespace

// Parses the text that WriteMessages made instead of building values separately, so message shapes
// are defined in one place for both entry points.
base::Result<Json> ConvertRequest(const standard::ModelRequest& request) {
  const standard::ModelCompat compat = compatInForce(request.model);
  std::string messages = ORU_TRY(WriteMessages(request, compat));
  Json body = BodyMembers(request, compat);
  // A mode's own "messages" replaces the history, as it replaces any member.
  if (!body.contains(kMessagesKey)) body[kMessagesKey] = ORU_TRY(base::ParseJson(messages));
  return body;
}

base::Result<std::string> WriteRequestBody(const standard::ModelRequest& request,
                                           const std::function<void(Json&)>& edit) {
  const standard::ModelCompat compat = compatInForce(request.model);
  std::string messages = ORU_TRY(WriteMessages(request, compat));
  Json body = BodyMembers(request, compat);
  if (edit) edit(body);
  // With messages already set by a mode or the edit, or a body that is no longer an object, there
  // is nothing to splice and the value is dumped as it stands.
  if (!body.is_object() || body.contains(kMessagesKey)) return Dump(body);
  std::string out;
  out.reserve(messages.size() + 1024);
  out.push_back('{');
  bool placed = false;
  auto member = [&](std::string_view key, std::string_view value) {
    // The opening brace is the first character, so a size above 1 means a member has been written.
    if (out.size() > 1) out.push_back(',');
    AppendString(out, key);
    out.push_back(':');
    out += value;
  };
  for (const auto& [key, value] : body.items()) {
    // Json iterates in key order, so the history goes before the first greater key: after
    // "max_tokens", before "model".
    if (!placed && std::string_view(key) > kMessagesKey) {
      member(kMessagesKey, messages);
      placed = true;
    }
    member(key, Dump(value));
  }
  // Reached when no key sorts after "messages", including an empty body.
  if (!placed) member(kMessagesKey, messages);
  out.push_back('}');
  return out;
}

// The first kind that has content wins, in the order image, audio, video, file. An unsupported
// audio type is an error, while content that gives no part is a success holding nothing.
base::Result<std::optional<Json>> openAIInputPart(const Content& c) {
  if (c.image && (!c.image->data.empty() || !c.image->url.empty())) {
    // Inline data takes precedence over an address when an image has both.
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
  // Any dot counts as an extension: "report.txt" keeps its name even with a PDF type, while
  // "report" becomes "report.pdf". Types not listed leave the name bare.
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
