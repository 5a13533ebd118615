#include "testkit/fake_bedrock.h"

#include <zlib.h>

#include <map>
#include <nlohmann/json.hpp>

namespace oru::testkit {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kErrorTypeSuffix =
    ":http://internal.amazon.com/coral/com.amazon.bedrock/";

void PutBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string EventFrame(std::string_view type, std::string_view payload) {
  return EncodeEventStreamMessage({{":event-type", std::string(type)},
                                   {":content-type", "application/json"},
                                   {":message-type", "event"}},
                                  payload);
}

// Whether an Authorization header has the form of a Signature Version 4 one.
bool SignedV4(const base::HttpHeaders& h) {
  std::string auth = h.Get("Authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 Credential=") || !h.Has("X-Amz-Date")) return false;
  size_t creds = auth.find("Credential=");
  size_t signed_headers = auth.find("SignedHeaders=");
  size_t sig = auth.find("Signature=");
  if (signed_headers == std::string::npos || sig == std::string::npos) return false;
  std::string scope = auth.substr(creds + 11, auth.find(',', creds) - creds - 11);
  if (!scope.ends_with("/bedrock/aws4_request")) return false;
  std::string hex = auth.substr(sig + 10);
  return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string EncodeEventStreamMessage(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payload) {
  std::string hdr;
  for (const auto& [name, value] : headers) {
    hdr.push_back(static_cast<char>(name.size()));
    hdr += name;
    hdr.push_back(7);  // string
    hdr.push_back(static_cast<char>(value.size() >> 8));
    hdr.push_back(static_cast<char>(value.size()));
    hdr += value;
  }
  const uint32_t total = static_cast<uint32_t>(12 + hdr.size() + payload.size() + 4);
  std::string out;
  PutBigEndian32(out, total);
  PutBigEndian32(out, static_cast<uint32_t>(hdr.size()));
  PutBigEndian32(out, Crc(out));
  out += hdr;
  out += payload;
  PutBigEndian32(out, Crc(out));
  return out;
}

ConverseReply& ConverseReply::Start() {
  return Event("messageStart", Dump(Json{{"role", "assistant"}}));
}

ConverseReply& ConverseReply::Text(std::vector<std::string> deltas) {
  int i = next_index_++;
  for (const auto& d : deltas) {
    Event("contentBlockDelta", Dump(Json{{"contentBlockIndex", i}, {"delta", {{"text", d}}}}));
  }
  return Event("contentBlockStop", Dump(Json{{"contentBlockIndex", i}}));
}

ConverseReply& ConverseReply::ToolUse(std::string_view id, std::string_view name,
                                      std::vector<std::string> input_fragments) {
  int i = next_index_++;
  Event("contentBlockStart",
        Dump(Json{{"contentBlockIndex", i},
                  {"start", {{"toolUse", {{"toolUseId", id}, {"name", name}}}}}}));
  for (const auto& f : input_fragments) {
    Event("contentBlockDelta",
          Dump(Json{{"contentBlockIndex", i}, {"delta", {{"toolUse", {{"input", f}}}}}}));
  }
  return Event("contentBlockStop", Dump(Json{{"contentBlockIndex", i}}));
}

ConverseReply& ConverseReply::Stop(std::string_view reason) {
  return Event("messageStop", Dump(Json{{"stopReason", reason}}));
}

ConverseReply& ConverseReply::Metadata(int64_t input_tokens, int64_t output_tokens) {
  return Event("metadata", Dump(Json{{"usage",
                                      {{"inputTokens", input_tokens},
                                       {"outputTokens", output_tokens},
                                       {"totalTokens", input_tokens + output_tokens}}},
                                     {"metrics", {{"latencyMs", 12}}}}));
}

ConverseReply& ConverseReply::Event(std::string_view type, std::string payload) {
  return Raw(EventFrame(type, payload));
}

ConverseReply& ConverseReply::Exception(std::string_view type, std::string_view message) {
  return Raw(EncodeEventStreamMessage({{":exception-type", std::string(type)},
                                       {":content-type", "application/json"},
                                       {":message-type", "exception"}},
                                      Dump(Json{{"message", message}})));
}

ConverseReply& ConverseReply::Raw(std::string bytes) {
  pieces.push_back(Piece{std::move(bytes), base::Duration::zero()});
  return *this;
}

ConverseReply& ConverseReply::Pause(base::Duration d) {
  pieces.push_back(Piece{"", d});
  return *this;
}

ConverseReply& ConverseReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

ConverseReply& ConverseReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

ConverseReply ConverseReply::Error(int status, std::string_view type, std::string_view message) {
  ConverseReply r = RawError(status, Dump(Json{{"message", message}}), "application/json");
  r.headers.Set("x-amzn-ErrorType", std::string(type) + std::string(kErrorTypeSuffix));
  return r;
}

ConverseReply ConverseReply::RawError(int status, std::string body, std::string content_type) {
  ConverseReply r;
  r.status = status;
  r.error_body = std::move(body);
  r.error_content_type = std::move(content_type);
  return r;
}

ConverseReply& ConverseReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

struct FakeBedrock::State {
  struct Queue {
    std::vector<ConverseReply> replies;
    size_t next = 0;
  };
  mutable std::mutex mu;
  Queue any;
  std::map<std::string, Queue> by_model;
  std::string key;

  std::optional<ConverseReply> Take(const std::string& model) {
    std::lock_guard lk(mu);
    Queue* q = &any;
    if (auto it = by_model.find(model); it != by_model.end()) q = &it->second;
    if (q->replies.empty()) return std::nullopt;
    size_t i = std::min(q->next, q->replies.size() - 1);
    ++q->next;
    return q->replies[i];
  }

  static void Refuse(base::HttpResponseWriter& w, int status, std::string_view type,
                     std::string_view message) {
    w.Headers().Set("x-amzn-ErrorType", std::string(type) + std::string(kErrorTypeSuffix));
    w.Reply(status, "application/json", Dump(Json{{"message", message}}));
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    w.Headers().Set("x-amzn-RequestId", "fake-request-id");
    const std::string auth = req.headers.Get("Authorization");
    if (auth.empty()) {
      Refuse(w, 403, "MissingAuthenticationTokenException", "Missing Authentication Token");
      return;
    }
    if (auth.starts_with("Bearer ")) {
      std::lock_guard lk(mu);
      if (!key.empty() && auth != "Bearer " + key) {
        Refuse(w, 403, "UnrecognizedClientException",
               "The security token included in the request is invalid.");
        return;
      }
    } else if (!SignedV4(req.headers)) {
      Refuse(w, 403, "IncompleteSignatureException", "The request signature is malformed.");
      return;
    }
    std::optional<ConverseReply> reply = Take(req.Param("model"));
    if (!reply) {
      Refuse(w, 500, "InternalServerException", "no scripted reply");
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Set(name, value);
    if (reply->status < 200 || reply->status > 299) {
      w.Reply(reply->status, reply->error_content_type, reply->error_body);
      return;
    }
    w.Headers().Set("Content-Type", "application/vnd.amazon.eventstream");
    if (!w.Flush()) return;
    std::string pending;
    for (const auto& p : reply->pieces) {
      if (p.pause > base::Duration::zero()) {
        if (!pending.empty() && (!w.Write(pending) || !w.Flush())) return;
        pending.clear();
        if (req.ctx.WaitFor(p.pause)) return;
      }
      pending += p.bytes;
    }
    if (!pending.empty() && (!w.Write(pending) || !w.Flush())) return;
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }
};

base::Result<std::unique_ptr<FakeBedrock>> FakeBedrock::Start() {
  std::unique_ptr<FakeBedrock> f(new FakeBedrock());
  f->state_ = std::make_shared<State>();
  f->server_ = ORU_TRY(FakeHttpServer::Start());
  auto state = f->state_;
  ORU_TRY(f->server_->OnHandler("POST", "/model/{model}/converse-stream",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Serve(req, w);
                                }));
  return f;
}

FakeBedrock::~FakeBedrock() = default;

std::string FakeBedrock::BaseURL() const { return server_->URL(); }

void FakeBedrock::Reply(ConverseReply reply) {
  std::lock_guard lk(state_->mu);
  state_->any.replies.push_back(std::move(reply));
}

void FakeBedrock::ReplyFor(std::string model_id, ConverseReply reply) {
  std::lock_guard lk(state_->mu);
  state_->by_model[std::move(model_id)].replies.push_back(std::move(reply));
}

void FakeBedrock::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

std::vector<RecordedRequest> FakeBedrock::ConverseRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path.starts_with("/model/") && r.path.ends_with("/converse-stream")) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace oru::testkit
