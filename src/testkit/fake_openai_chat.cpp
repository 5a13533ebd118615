#include "testkit/fake_openai_chat.h"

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

std::string ErrorBody(int status, std::string_view message, std::string_view type,
                      std::string_view code) {
  Json err = {{"message", message},
              {"type", type.empty() ? (status >= 500 ? "server_error" : "invalid_request_error")
                                    : std::string(type)},
              {"param", nullptr},
              {"code", code.empty() ? Json(nullptr) : Json(code)}};
  return Json{{"error", err}}.dump();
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
  c["choices"] = Json::array(
      {Json{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr},
            {"finish_reason", std::move(finish)}}});
  return DataEvent(c.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Render(const ChatReply::Piece& p, const std::string& model) {
  switch (p.kind) {
    case Kind::kText:
      return ChoiceChunk(model, Json{{"content", p.text}}, nullptr);
    case Kind::kReasoning:
      return ChoiceChunk(model, Json{{p.field, p.text}}, nullptr);
    case Kind::kToolCall: {
      Json fn = Json::object();
      if (!p.name.empty()) fn["name"] = p.name;
      fn["arguments"] = p.text;
      Json call = {{"index", p.index}};
      if (!p.field.empty()) {
        call["id"] = p.field;
        call["type"] = "function";
      }
      call["function"] = std::move(fn);
      return ChoiceChunk(model, Json{{"tool_calls", Json::array({call})}}, nullptr);
    }
    case Kind::kFinish:
      return ChoiceChunk(model, Json::object(), p.text);
    case Kind::kUsage: {
      Json c = ChunkBase(model);
      c["choices"] = Json::array();
      auto usage = base::ParseJson(p.text);
      c["usage"] = usage ? *usage : Json(nullptr);
      return DataEvent(c.dump());
    }
    case Kind::kChunk:
      return DataEvent(p.text);
    case Kind::kDone:
      return "data: [DONE]\n\n";
    case Kind::kRaw:
      return p.text;
    case Kind::kPause:
      return {};
  }
  return {};
}

// The whole answer as one chat.completion object, for requests that do not stream.
Json Aggregate(const ChatReply& reply, const std::string& model) {
  std::string content, reasoning, finish;
  Json usage = nullptr;
  std::map<int, Json> calls;
  for (const auto& p : reply.pieces) {
    switch (p.kind) {
      case Kind::kText: content += p.text; break;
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
          c = {{"id", p.field}, {"type", "function"},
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
  Json message = {{"role", "assistant"}, {"content", content.empty() ? Json(nullptr) : Json(content)}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!calls.empty()) {
    message["tool_calls"] = Json::array();
    for (auto& [i, c] : calls) message["tool_calls"].push_back(c);
  }
  Json out = {{"id", "chatcmpl-fake"},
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

ChatReply& ChatReply::Usage(int64_t prompt_tokens, int64_t completion_tokens) {
  return Usage(Json{{"prompt_tokens", prompt_tokens},
                    {"completion_tokens", completion_tokens},
                    {"total_tokens", prompt_tokens + completion_tokens}}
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
          if (size_t cut = part.rfind("\n\n"); cut != std::string_view::npos) part = part.substr(0, cut + 2);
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
  ORU_TRY(f->server_->OnHandler(
      "POST", "/v1/chat/completions",
      [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) { state->Serve(req, w); }));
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

void FakeOpenAIChat::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

void FakeOpenAIChat::SetModels(std::vector<std::string> ids) {
  std::lock_guard lk(state_->mu);
  state_->models = std::move(ids);
}

std::vector<RecordedRequest> FakeOpenAIChat::ChatRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path == "/v1/chat/completions") out.push_back(std::move(r));
  }
  return out;
}

std::optional<base::SteadyPoint> FakeOpenAIChat::LastByteSent() const {
  std::lock_guard lk(state_->mu);
  return state_->last_byte;
}

}  // namespace oru::testkit
