#include "testkit/fake_openai_chat.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::testkit {

namespace {

using Json = nlohmann::json;
using Kind = ChatReply::Piece::Kind;

constexpr int64_t kCreated = 1700000000;
// Bytes gathered before a flush when pieces follow each other without a pause.
constexpr size_t kFlushBytes = 16384;

// The 400 body the service answers a request that breaks one of its rules with.
std::string Invalid(std::string_view message, std::string_view param, std::string_view code = "") {
  return OpenAIErrorBody(400, message, "invalid_request_error", param, code);
}

bool IsString(const Json& v, std::string_view key) { return StringMember(v, key).has_value(); }
std::string Str(const Json& v, std::string_view key) { return StringMember(v, key).value_or(""); }

std::optional<std::string> CheckPart(const Json& part, const std::string& at) {
  const std::string type = part.is_object() ? Str(part, "type") : std::string();
  if (type == "text") {
    if (!IsString(part, "text")) {
      return Invalid("Missing required parameter: '" + at + ".text'.", at + ".text",
                     "missing_required_parameter");
    }
  } else if (type == "image_url") {
    std::string url;
    if (auto it = part.find("image_url"); it != part.end() && it->is_object())
      url = Str(*it, "url");
    if (!url.starts_with("data:image/") && !url.starts_with("https://") &&
        !url.starts_with("http://")) {
      return Invalid(
          "Invalid image URL: '" + at +
              ".image_url.url'. Expected a base64-encoded "
              "data URL with an image MIME type (e.g. "
              "'data:image/png;base64,aW1nIGJ5dGVzIGhlcmU='), but got a value without the "
              "'data:' prefix.",
          at + ".image_url.url", "invalid_value");
    }
  } else if (type == "input_audio") {
    auto it = part.find("input_audio");
    if (it == part.end() || !it->is_object() || !IsString(*it, "data") ||
        (Str(*it, "format") != "wav" && Str(*it, "format") != "mp3")) {
      return Invalid("Invalid value for '" + at + ".input_audio'.", at + ".input_audio",
                     "invalid_value");
    }
  } else if (type == "file") {
    auto it = part.find("file");
    if (it == part.end() || !it->is_object()) {
      return Invalid("Missing required parameter: '" + at + ".file'.", at + ".file",
                     "missing_required_parameter");
    }
    if (IsString(*it, "file_data")) {
      if (!Str(*it, "file_data").starts_with("data:")) {
        return Invalid("Invalid file data: '" + at +
                           ".file.file_data'. Expected a base64-encoded "
                           "data URL with an application/pdf MIME type (e.g. "
                           "'data:application/pdf;base64,SGVsbG8sIFdvcmxkIQ=='), but got a value "
                           "without the 'data:' prefix.",
                       at + ".file.file_data", "invalid_value");
      }
    } else if (!IsString(*it, "file_id")) {
      return Invalid("Missing required parameter: '" + at + ".file.file_data'.",
                     at + ".file.file_data", "missing_required_parameter");
    }
  } else {
    return Invalid("Invalid value: '" + type +
                       "'. Supported values are: 'text', 'image_url', "
                       "'input_audio', 'refusal', 'audio', and 'file'.",
                   at + ".type", "invalid_value");
  }
  return std::nullopt;
}

std::string ErrorBody(int status, std::string_view message, std::string_view type,
                      std::string_view code) {
  return OpenAIErrorBody(status, message, type, "", code);
}

Json ChunkBase(const std::string& model) {
  return Json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"created", kCreated},
              {"model", model}};
}

std::string DataEvent(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

std::string ChoiceChunk(const std::string& model, Json delta, Json finish) {
  Json c = ChunkBase(model);
  c["choices"] = Json::array({Json{{"index", 0},
                                   {"delta", std::move(delta)},
                                   {"logprobs", nullptr},
                                   {"finish_reason", std::move(finish)}}});
  return DataEvent(c.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Render(const ChatReply::Piece& p, const std::string& model) {
  switch (p.kind) {
    case Kind::kText: return ChoiceChunk(model, Json{{"content", p.text}}, nullptr);
    case Kind::kReasoning: return ChoiceChunk(model, Json{{p.field, p.text}}, nullptr);
    case Kind::kRefusal: return ChoiceChunk(model, Json{{"refusal", p.text}}, nullptr);
    case Kind::kToolCall: {
      Json fn = Json::object();
      if (!p.name.empty()) fn["name"] = p.name;
      fn["arguments"] = p.text;
      Json call = Json::object();
      if (p.index >= 0) call["index"] = p.index;
      if (!p.field.empty()) {
        call["id"] = p.field;
        call["type"] = "function";
      }
      call["function"] = std::move(fn);
      return ChoiceChunk(model, Json{{"tool_calls", Json::array({call})}}, nullptr);
    }
    case Kind::kFinish: return ChoiceChunk(model, Json::object(), p.text);
    case Kind::kUsage: {
      Json c = ChunkBase(model);
      c["choices"] = Json::array();
      auto usage = base::ParseJson(p.text);
      c["usage"] = usage ? *usage : Json(nullptr);
      return DataEvent(c.dump());
    }
    case Kind::kChunk: return DataEvent(p.text);
    case Kind::kDone: return "data: [DONE]\n\n";
    case Kind::kRaw: return p.text;
    case Kind::kPause: return {};
  }
  return {};
}

// The whole answer as one chat.completion object, for requests that do not stream.
Json Aggregate(const ChatReply& reply, const std::string& model) {
  std::string content, reasoning, finish, refusal;
  Json usage = nullptr;
  std::map<int, Json> calls;
  for (const auto& p : reply.pieces) {
    switch (p.kind) {
      case Kind::kText: content += p.text; break;
      case Kind::kRefusal: refusal += p.text; break;
      case Kind::kReasoning: reasoning += p.text; break;
      case Kind::kFinish: finish = p.text; break;
      case Kind::kUsage: {
        auto u = base::ParseJson(p.text);
        if (u) usage = *u;
        break;
      }
      case Kind::kToolCall: {
        Json& c = calls[p.index];
        if (c.is_null()) {
          c = {{"id", p.field},
               {"type", "function"},
               {"function", {{"name", p.name}, {"arguments", ""}}}};
        }
        if (c["id"] == "" && !p.field.empty()) c["id"] = p.field;
        if (c["function"]["name"] == "" && !p.name.empty()) c["function"]["name"] = p.name;
        c["function"]["arguments"] = c["function"]["arguments"].get<std::string>() + p.text;
        break;
      }
      default: break;
    }
  }
  Json message = {{"role", "assistant"},
                  {"content", content.empty() ? Json(nullptr) : Json(content)},
                  {"refusal", refusal.empty() ? Json(nullptr) : Json(refusal)}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!calls.empty()) {
    message["tool_calls"] = Json::array();
    for (auto& [i, c] : calls) message["tool_calls"].push_back(c);
  }
  Json out = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", kCreated},
      {"model", model},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", message},
                                    {"logprobs", nullptr},
                                    {"finish_reason", finish.empty() ? "stop" : finish}}})}};
  if (!usage.is_null()) out["usage"] = usage;
  return out;
}

}  // namespace

std::string OpenAIErrorBody(int status, std::string_view message, std::string_view type,
                            std::string_view param, std::string_view code) {
  Json err = {{"message", message},
              {"type", type.empty() ? (status >= 500 ? "server_error" : "invalid_request_error")
                                    : std::string(type)},
              {"param", param.empty() ? Json(nullptr) : Json(param)},
              {"code", code.empty() ? Json(nullptr) : Json(code)}};
  return Json{{"error", err}}.dump();
}

std::optional<std::string> StringMember(const base::Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ChatReply& ChatReply::Text(std::string_view delta) {
  pieces.push_back({.kind = Piece::Kind::kText, .text = std::string(delta)});
  return *this;
}

ChatReply& ChatReply::Reasoning(std::string_view delta, std::string_view field) {
  pieces.push_back(
      {.kind = Piece::Kind::kReasoning, .text = std::string(delta), .field = std::string(field)});
  return *this;
}

ChatReply& ChatReply::ToolCall(int index, std::string_view id, std::string_view name,
                               std::string_view arguments) {
  pieces.push_back({.kind = Piece::Kind::kToolCall,
                    .text = std::string(arguments),
                    .field = std::string(id),
                    .name = std::string(name),
                    .index = index});
  return *this;
}

ChatReply& ChatReply::Finish(std::string_view reason) {
  pieces.push_back({.kind = Piece::Kind::kFinish, .text = std::string(reason)});
  return *this;
}

ChatReply& ChatReply::Usage(std::string usage_json) {
  pieces.push_back({.kind = Piece::Kind::kUsage, .text = std::move(usage_json)});
  return *this;
}

ChatReply& ChatReply::Refusal(std::string_view delta) {
  pieces.push_back({.kind = Piece::Kind::kRefusal, .text = std::string(delta)});
  return *this;
}

ChatReply& ChatReply::Usage(int64_t prompt_tokens, int64_t completion_tokens, int64_t cached_tokens,
                            int64_t reasoning_tokens) {
  return Usage(Json{
      {"prompt_tokens", prompt_tokens},
      {"completion_tokens", completion_tokens},
      {"total_tokens", prompt_tokens + completion_tokens},
      {"prompt_tokens_details", {{"cached_tokens", cached_tokens}, {"audio_tokens", 0}}},
      {"completion_tokens_details",
       {{"reasoning_tokens", reasoning_tokens},
        {"audio_tokens", 0},
        {"accepted_prediction_tokens", 0},
        {"rejected_prediction_tokens",
         0}}}}.dump());
}

ChatReply& ChatReply::StreamError(std::string_view message, std::string_view code,
                                  std::string_view type) {
  return Chunk(
      Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}
          .dump());
}

ChatReply& ChatReply::GatewayError(int status, std::string_view message) {
  return Chunk(Json{
      {"id", "gen-fake"},
      {"object", "chat.completion.chunk"},
      {"created", kCreated},
      {"model", "fake-model"},
      {"error", {{"code", status}, {"message", message}}},
      {"choices",
       Json::array({Json{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}})}}
                   .dump());
}

ChatReply& ChatReply::Chunk(std::string payload) {
  pieces.push_back({.kind = Piece::Kind::kChunk, .text = std::move(payload)});
  return *this;
}

ChatReply& ChatReply::Comment(std::string_view text) {
  return Raw(": " + std::string(text) + "\n\n");
}

ChatReply& ChatReply::Raw(std::string bytes) {
  pieces.push_back({.kind = Piece::Kind::kRaw, .text = std::move(bytes)});
  return *this;
}

ChatReply& ChatReply::Pause(base::Duration d) {
  pieces.push_back({.kind = Piece::Kind::kPause, .pause = d});
  return *this;
}

ChatReply& ChatReply::Done() {
  pieces.push_back({.kind = Piece::Kind::kDone});
  return *this;
}

ChatReply& ChatReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

ChatReply& ChatReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

ChatReply ChatReply::Error(int status, std::string_view message, std::string_view type,
                           std::string_view code) {
  return RawError(status, ErrorBody(status, message, type, code), "application/json");
}

ChatReply ChatReply::RawError(int status, std::string body, std::string content_type) {
  ChatReply r;
  r.status = status;
  r.error_body = std::move(body);
  r.error_content_type = content_type.empty() ? "text/plain" : std::move(content_type);
  return r;
}

ChatReply& ChatReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

ChatReply ChatReply::Hang() {
  ChatReply r;
  r.hang = true;
  return r;
}

struct FakeOpenAIChat::State {
  mutable std::mutex mu;
  std::vector<ChatReply> replies;
  size_t next = 0;
  std::string key;
  std::vector<std::string> models;
  std::optional<base::SteadyPoint> last_byte;

  std::optional<ChatReply> Take() {
    std::lock_guard lk(mu);
    if (replies.empty()) return std::nullopt;
    size_t i = std::min(next, replies.size() - 1);
    ++next;
    return replies[i];
  }

  bool Authorized(const base::HttpServerRequest& req) const {
    std::lock_guard lk(mu);
    return key.empty() || req.headers.Get("Authorization") == "Bearer " + key;
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    if (!Authorized(req)) {
      w.Reply(401, "application/json",
              ErrorBody(401, "Incorrect API key provided.", "invalid_request_error",
                        "invalid_api_key"));
      return;
    }
    if (auto refused = FakeOpenAIChat::Check(req.body)) {
      w.Reply(400, "application/json", *refused);
      return;
    }
    std::optional<ChatReply> reply = Take();
    if (!reply) {
      w.Reply(500, "application/json", ErrorBody(500, "no scripted reply", "server_error", ""));
      return;
    }
    if (reply->hang) {
      req.ctx.Wait();
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Add(name, value);
    if (reply->status < 200 || reply->status > 299) {
      w.Reply(reply->status, reply->error_content_type, reply->error_body);
      return;
    }
    auto body = base::ParseJson(req.body);
    std::string model = "fake-model";
    bool stream = false;
    if (body && body->is_object()) {
      if (auto m = body->find("model"); m != body->end() && m->is_string()) model = *m;
      if (auto s = body->find("stream"); s != body->end() && s->is_boolean()) stream = *s;
    }
    if (!stream) {
      w.Reply(200, "application/json", Aggregate(*reply, model).dump());
      return;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    w.Headers().Set("Cache-Control", "no-cache");
    if (!w.Flush()) return;  // the head goes out at once, as real services send it
    // Rendered up front, so the answer goes out as fast as the socket takes it; a pause
    // splits it into segments.
    std::vector<std::pair<base::Duration, std::string>> segments(1);
    // The service opens every stream with the role and empty content.
    segments.back().second =
        ChoiceChunk(model, Json{{"role", "assistant"}, {"content", ""}}, nullptr);
    for (const auto& p : reply->pieces) {
      if (p.kind == Kind::kPause) {
        segments.emplace_back(p.pause, std::string());
      } else {
        segments.back().second += Render(p, model);
      }
    }
    for (const auto& [pause, bytes] : segments) {
      if (pause > base::Duration::zero() && req.ctx.WaitFor(pause)) return;  // the client left
      std::string_view rest = bytes;
      do {
        std::string_view part = rest.substr(0, kFlushBytes);
        // Cut after an event, as a server flushing per event would.
        if (part.size() < rest.size()) {
          if (size_t cut = part.rfind("\n\n"); cut != std::string_view::npos)
            part = part.substr(0, cut + 2);
        }
        if (!w.Write(part) || !w.Flush()) return;
        rest.remove_prefix(part.size());
      } while (!rest.empty());
    }
    {
      std::lock_guard lk(mu);
      last_byte = std::chrono::steady_clock::now();
    }
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }
};

base::Result<std::unique_ptr<FakeOpenAIChat>> FakeOpenAIChat::Start() {
  std::unique_ptr<FakeOpenAIChat> f(new FakeOpenAIChat());
  f->state_ = std::make_shared<State>();
  f->server_ = ORU_TRY(FakeHttpServer::Start());
  auto state = f->state_;
  ORU_TRY(f->server_->OnHandler("POST", "/v1/chat/completions",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Serve(req, w);
                                }));
  ORU_TRY(f->server_->OnHandler(
      "GET", "/v1/models", [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
        if (!state->Authorized(req)) {
          w.Reply(401, "application/json",
                  ErrorBody(401, "Incorrect API key provided.", "invalid_request_error",
                            "invalid_api_key"));
          return;
        }
        Json data = Json::array();
        {
          std::lock_guard lk(state->mu);
          for (const auto& id : state->models) {
            data.push_back(
                {{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "fake"}});
          }
        }
        w.Reply(200, "application/json", Json{{"object", "list"}, {"data", data}}.dump());
      }));
  return f;
}

FakeOpenAIChat::~FakeOpenAIChat() = default;

std::string FakeOpenAIChat::BaseURL() const { return server_->Url("/v1"); }

void FakeOpenAIChat::Reply(ChatReply reply) {
  std::lock_guard lk(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeOpenAIChat::Script(std::vector<ChatReply> replies) {
  std::lock_guard lk(state_->mu);
  state_->replies = std::move(replies);
  state_->next = 0;
}

void FakeOpenAIChat::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

void FakeOpenAIChat::SetModels(std::vector<std::string> ids) {
  std::lock_guard lk(state_->mu);
  state_->models = std::move(ids);
}

void FakeOpenAIChat::ClearRequests() { server_->ClearRequests(); }

std::vector<RecordedRequest> FakeOpenAIChat::ChatRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path == "/v1/chat/completions") out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> FakeOpenAIChat::Check(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    return Invalid("We could not parse the JSON body of your request.", "");
  }
  const Json& body = *parsed;
  if (!IsString(body, "model") || Str(body, "model").empty()) {
    return Invalid("you must provide a model parameter", "");
  }
  auto messages = body.find("messages");
  if (messages == body.end() || messages->is_null()) {
    return Invalid("Missing required parameter: 'messages'.", "messages",
                   "missing_required_parameter");
  }
  if (!messages->is_array()) {
    return Invalid("Invalid type for 'messages': expected an array of objects, but got " +
                       std::string(messages->type_name()) + " instead.",
                   "messages", "invalid_type");
  }
  if (messages->empty()) {
    return Invalid(
        "Invalid 'messages': empty array. Expected an array with minimum length 1, "
        "but got an empty array instead.",
        "messages", "empty_array");
  }
  if (body.contains("stream_options") && !body["stream_options"].is_null() &&
      body.value("stream", false) != true) {
    return Invalid("The 'stream_options' parameter is only allowed when 'stream' is enabled.",
                   "stream_options");
  }
  std::vector<std::string> open_calls;  // of the assistant message before, not yet answered
  size_t open_at = 0;
  const auto unanswered = [&]() -> std::optional<std::string> {
    if (open_calls.empty()) return std::nullopt;
    std::string ids;
    for (const auto& id : open_calls) ids += (ids.empty() ? "" : ", ") + id;
    return Invalid(
        "An assistant message with 'tool_calls' must be followed by tool messages "
        "responding to each 'tool_call_id'. The following tool_call_ids did not have "
        "response messages: " +
            ids,
        "messages.[" + std::to_string(open_at) + "].role");
  };
  std::optional<std::vector<std::string>> answerable;  // null: no tool message may come
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    const std::string role = m.is_object() ? Str(m, "role") : std::string();
    if (role != "tool") {
      if (auto bad = unanswered()) return bad;
      answerable.reset();
    }
    if (role == "system" || role == "developer" || role == "user") {
      auto content = m.find("content");
      if (content == m.end() || (!content->is_string() && !content->is_array())) {
        return Invalid("Invalid value for 'content': expected a string, got null.",
                       "messages.[" + std::to_string(i) + "].content");
      }
      if (content->is_array()) {
        for (size_t j = 0; j < content->size(); ++j) {
          if (auto bad = CheckPart((*content)[j], at + ".content[" + std::to_string(j) + "]")) {
            return bad;
          }
        }
      }
    } else if (role == "assistant") {
      auto content = m.find("content");
      auto calls = m.find("tool_calls");
      const bool has_calls = calls != m.end() && calls->is_array() && !calls->empty();
      if ((content == m.end() || content->is_null()) && !has_calls) {
        return Invalid("Invalid value for 'content': expected a string, got null.",
                       "messages.[" + std::to_string(i) + "].content");
      }
      answerable.emplace();
      if (has_calls) {
        for (const Json& call : *calls) {
          std::string id = call.is_object() ? Str(call, "id") : std::string();
          const Json* fn =
              call.is_object() && call.contains("function") ? &call["function"] : nullptr;
          if (id.empty() || fn == nullptr || !IsString(*fn, "name") ||
              !IsString(*fn, "arguments")) {
            return Invalid("Missing required parameter: '" + at + ".tool_calls'.",
                           at + ".tool_calls", "missing_required_parameter");
          }
          answerable->push_back(id);
          open_calls.push_back(id);
        }
        open_at = i;
      }
    } else if (role == "tool") {
      if (!answerable || answerable->empty()) {
        return Invalid(
            "Invalid parameter: messages with role 'tool' must be a response to a "
            "preceeding message with 'tool_calls'.",
            "messages.[" + std::to_string(i) + "].role");
      }
      const std::string id = Str(m, "tool_call_id");
      if (std::find(answerable->begin(), answerable->end(), id) == answerable->end()) {
        return Invalid("Invalid parameter: 'tool_call_id' of '" + id +
                           "' not found in 'tool_calls' of previous message.",
                       "messages.[" + std::to_string(i) + "].tool_call_id");
      }
      std::erase(open_calls, id);
      if (!m.contains("content")) {
        return Invalid("Missing required parameter: '" + at + ".content'.", at + ".content",
                       "missing_required_parameter");
      }
    } else {
      return Invalid("Invalid value: '" + role +
                         "'. Supported values are: 'system', "
                         "'assistant', 'user', 'tool', 'function', and 'developer'.",
                     at + ".role", "invalid_value");
    }
  }
  if (auto bad = unanswered()) return bad;
  return std::nullopt;
}

std::optional<base::SteadyPoint> FakeOpenAIChat::LastByteSent() const {
  std::lock_guard lk(state_->mu);
  return state_->last_byte;
}

}  // namespace oru::testkit
