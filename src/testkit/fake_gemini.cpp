#include "testkit/fake_gemini.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::testkit {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kModelVersion = "gemini-fake-001";

std::string ErrorBody(int status, std::string_view message, std::string_view status_text,
                      std::string_view reason = "") {
  Json err = {{"code", status}, {"message", message}, {"status", status_text}};
  if (!reason.empty()) {
    err["details"] = Json::array({Json{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                       {"reason", reason},
                                       {"domain", "googleapis.com"}}});
  }
  return Json{{"error", err}}.dump();
}

Json Candidate(Json parts, std::string_view finish = "") {
  Json c = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
  if (!finish.empty()) c["finishReason"] = finish;
  return c;
}

Json UsageJson(int64_t prompt, int64_t candidates) {
  return Json{{"promptTokenCount", prompt},
              {"candidatesTokenCount", candidates},
              {"totalTokenCount", prompt + candidates}};
}

std::string Response(Json candidates, std::optional<Json> usage) {
  Json r = Json::object();
  if (!candidates.is_null()) r["candidates"] = std::move(candidates);
  if (usage) r["usageMetadata"] = std::move(*usage);
  r["modelVersion"] = kModelVersion;
  r["responseId"] = "fake-response";
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The streamed pieces folded into one generateContent answer.
std::string Aggregate(const GeminiReply& reply) {
  Json parts = Json::array();
  std::string finish = "STOP";
  std::optional<Json> usage;
  for (const auto& p : reply.pieces) {
    if (p.raw || p.payload.empty()) continue;
    auto v = base::ParseJson(p.payload);
    if (!v || !v->is_object()) continue;
    if (auto u = v->find("usageMetadata"); u != v->end()) usage = *u;
    auto cands = v->find("candidates");
    if (cands == v->end() || !cands->is_array() || cands->empty()) continue;
    const Json& c = (*cands)[0];
    if (auto f = c.find("finishReason"); f != c.end() && f->is_string()) finish = *f;
    if (auto content = c.find("content"); content != c.end() && content->contains("parts")) {
      for (const Json& part : (*content)["parts"]) {
        if (part.contains("text") && part["text"] == "" && part.size() == 1) continue;
        // Consecutive plain texts are one part in a whole answer.
        if (!parts.empty() && part.size() == 1 && part.contains("text") && parts.back().size() == 1 &&
            parts.back().contains("text")) {
          parts.back()["text"] = parts.back()["text"].get<std::string>() + part["text"].get<std::string>();
          continue;
        }
        parts.push_back(part);
      }
    }
  }
  return Response(Json::array({Candidate(parts, finish)}), usage);
}

}  // namespace

GeminiReply& GeminiReply::Text(std::string_view text) {
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"text", text}}}))}), std::nullopt));
}

GeminiReply& GeminiReply::Thought(std::string_view text) {
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"text", text}, {"thought", true}}}))}),
                        std::nullopt));
}

GeminiReply& GeminiReply::FunctionCall(std::string_view name, std::string args_json) {
  auto args = base::ParseJson(args_json);
  Json call = {{"name", name}, {"args", args ? *args : Json::object()}};
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"functionCall", call}}}))}), std::nullopt));
}

GeminiReply& GeminiReply::Finish(std::string_view reason, std::optional<std::pair<int64_t, int64_t>> usage) {
  std::optional<Json> u;
  if (usage) u = UsageJson(usage->first, usage->second);
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"text", ""}}}), reason)}), u));
}

GeminiReply& GeminiReply::Usage(int64_t prompt_tokens, int64_t candidates_tokens) {
  return Chunk(Response(nullptr, UsageJson(prompt_tokens, candidates_tokens)));
}

GeminiReply& GeminiReply::Chunk(std::string payload) {
  pieces.push_back({std::move(payload), false, base::Duration::zero()});
  return *this;
}

GeminiReply& GeminiReply::Raw(std::string bytes) {
  pieces.push_back({std::move(bytes), true, base::Duration::zero()});
  return *this;
}

GeminiReply& GeminiReply::Pause(base::Duration d) {
  pieces.push_back({"", true, d});
  return *this;
}

GeminiReply& GeminiReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

GeminiReply& GeminiReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

GeminiReply& GeminiReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

GeminiReply GeminiReply::Error(int status, std::string_view message, std::string_view status_text) {
  return Body(status, ErrorBody(status, message, status_text));
}

GeminiReply GeminiReply::Body(int status, std::string body, std::string content_type) {
  GeminiReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

struct FakeGemini::State {
  std::mutex mu;
  std::vector<GeminiReply> replies;
  size_t next = 0;
  std::string key;

  std::optional<GeminiReply> Take() {
    std::lock_guard lk(mu);
    if (replies.empty()) return std::nullopt;
    size_t i = std::min(next, replies.size() - 1);
    ++next;
    return replies[i];
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    const std::string& path = req.path;
    size_t colon = path.rfind(':');
    std::string op = colon == std::string::npos ? "" : path.substr(colon + 1);
    if (req.method != "POST" || (op != "streamGenerateContent" && op != "generateContent")) {
      w.Reply(404, "application/json", ErrorBody(404, "Method not found.", "NOT_FOUND"));
      return;
    }
    {
      std::lock_guard lk(mu);
      if (!key.empty() && req.headers.Get("x-goog-api-key") != key) {
        w.Reply(400, "application/json",
                ErrorBody(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT",
                          "API_KEY_INVALID"));
        return;
      }
    }
    std::optional<GeminiReply> reply = Take();
    if (!reply) {
      w.Reply(500, "application/json", ErrorBody(500, "no scripted reply", "INTERNAL"));
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Add(name, value);
    if (reply->body) {
      w.Reply(reply->status, reply->content_type, *reply->body);
      return;
    }
    if (op == "generateContent") {
      w.Reply(200, "application/json", Aggregate(*reply));
      return;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    if (!w.Flush()) return;
    for (const auto& p : reply->pieces) {
      if (p.pause > base::Duration::zero()) {
        if (req.ctx.WaitFor(p.pause)) return;  // the client left
        continue;
      }
      std::string bytes = p.raw ? p.payload : "data: " + p.payload + "\r\n\r\n";
      if (!w.Write(bytes) || !w.Flush()) return;
    }
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }
};

base::Result<std::unique_ptr<FakeGemini>> FakeGemini::Start() {
  std::unique_ptr<FakeGemini> f(new FakeGemini());
  f->state_ = std::make_shared<State>();
  f->server_ = ORU_TRY(FakeHttpServer::Start());
  auto state = f->state_;
  ORU_TRY(f->server_->OnHandler(
      "", "/{rest...}", [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) { state->Serve(req, w); }));
  return f;
}

FakeGemini::~FakeGemini() = default;

std::string FakeGemini::BaseURL() const { return server_->Url("/v1beta"); }

std::string FakeGemini::VertexBaseURL() const { return server_->Url("/v1/publishers/google/models"); }

void FakeGemini::Reply(GeminiReply reply) {
  std::lock_guard lk(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeGemini::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

}  // namespace oru::testkit
