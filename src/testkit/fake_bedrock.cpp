#include "testkit/fake_bedrock.h"

#include <zlib.h>

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.h"
#include "base/json.h"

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

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The ValidationException messages of Converse for a request that breaks its rules; empty when
// the request is fine.
std::string CheckConverse(const Json& body,
                          const std::set<std::pair<std::string, std::string>>& signed_reasoning,
                          const std::set<std::string>& redacted) {
  if (!body.is_object())
    return "Malformed input request, please reformat your input and try again.";
  if (auto extra = body.find("additionalModelRequestFields"); extra != body.end()) {
    if (auto th = extra->find("thinking");
        th != extra->end() && th->value("type", "") == "enabled") {
      int64_t budget = th->value("budget_tokens", int64_t{0});
      int64_t max_tokens =
          body.value("inferenceConfig", Json::object()).value("maxTokens", int64_t{0});
      if (budget < 1024)
        return "thinking.budget_tokens: Input should be greater than or equal to 1024";
      if (max_tokens <= budget)
        return "The maximum tokens you requested exceeds the model limit or is not greater than "
               "thinking.budget_tokens.";
    }
  }
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty()) {
    return "A conversation must start with a user message. Try again with a conversation that "
           "starts with a user message.";
  }
  if (auto sys = body.find("system"); sys != body.end()) {
    if (!sys->is_array()) return "Malformed input request: system must be an array";
    for (size_t i = 0; i < sys->size(); ++i) {
      if (auto t = (*sys)[i].find("text");
          t != (*sys)[i].end() && (!t->is_string() || Blank(t->get<std::string>()))) {
        return fmt::format(
            "The text field in the SystemContentBlock object at system.{} is blank. Add text to "
            "the text field, and try again.",
            i);
      }
    }
  }
  std::set<std::string> pending;  // toolUse ids of the assistant turn before
  std::string previous;
  for (size_t i = 0; i < msgs->size(); ++i) {
    const Json& m = (*msgs)[i];
    const std::string role = m.is_object() ? m.value("role", "") : "";
    if (role != "user" && role != "assistant") {
      return fmt::format("Malformed input request: messages.{}.role must be user or assistant", i);
    }
    if (i == 0 && role != "user") {
      return "A conversation must start with a user message. Try again with a conversation that "
             "starts with a user message.";
    }
    if (role == previous) {
      return "A conversation must alternate between user and assistant roles. Make sure the "
             "conversation alternates between user and assistant roles and try again.";
    }
    auto content = m.find("content");
    if (content == m.end() || !content->is_array() || content->empty()) {
      return fmt::format(
          "The content field in the Message object at messages.{} is empty. Add a ContentBlock "
          "object to the content field and try again.",
          i);
    }
    std::set<std::string> uses;
    for (size_t j = 0; j < content->size(); ++j) {
      const Json& b = (*content)[j];
      const std::string where = fmt::format("messages.{}.content.{}", i, j);
      if (!b.is_object() || b.size() != 1) {
        return fmt::format("Malformed input request: #/{}: exactly one member expected", where);
      }
      if (auto t = b.find("text"); t != b.end()) {
        if (!t->is_string() || Blank(t->get<std::string>())) {
          return fmt::format(
              "The text field in the ContentBlock object at {} is blank. Add text to the text "
              "field, and try again.",
              where);
        }
      } else if (auto img = b.find("image"); img != b.end()) {
        static const std::set<std::string> kFormats = {"png", "jpeg", "gif", "webp"};
        if (!img->is_object() || !kFormats.contains(img->value("format", ""))) {
          return fmt::format(
              "Malformed input request: #/{}/image/format: is not a valid enum value", where);
        }
        auto src = img->find("source");
        if (src == img->end() || !src->is_object() || !src->contains("bytes") ||
            !base::Base64Decode((*src)["bytes"].get<std::string>())) {
          return fmt::format("Malformed input request: #/{}/image/source: bytes expected", where);
        }
      } else if (auto rc = b.find("reasoningContent"); rc != b.end()) {
        if (role != "assistant")
          return fmt::format(
              "Malformed input request: reasoningContent at {} belongs to the assistant", where);
        if (auto t = rc->find("reasoningText"); t != rc->end()) {
          if (!signed_reasoning.contains({t->value("text", ""), t->value("signature", "")})) {
            return fmt::format(
                "The model returned the following errors: {}: Invalid `signature` in `thinking` "
                "block",
                where);
          }
        } else if (auto r = rc->find("redactedContent"); r != rc->end()) {
          if (!r->is_string() || !redacted.contains(r->get<std::string>())) {
            return fmt::format(
                "The model returned the following errors: {}: Invalid `data` in "
                "`redacted_thinking` block",
                where);
          }
        } else {
          return fmt::format(
              "Malformed input request: #/{}/reasoningContent: one of reasoningText or "
              "redactedContent expected",
              where);
        }
      } else if (auto u = b.find("toolUse"); u != b.end()) {
        if (role != "assistant")
          return fmt::format("Malformed input request: toolUse at {} belongs to the assistant",
                             where);
        if (!u->contains("toolUseId") || !u->contains("name") || !u->contains("input") ||
            !(*u)["input"].is_object()) {
          return fmt::format(
              "Malformed input request: #/{}/toolUse: required key [toolUseId, name, input] not "
              "found",
              where);
        }
        uses.insert((*u)["toolUseId"].get<std::string>());
      } else if (auto r = b.find("toolResult"); r != b.end()) {
        if (role != "user")
          return fmt::format("Malformed input request: toolResult at {} belongs to the user",
                             where);
        if (!pending.erase(r->value("toolUseId", ""))) {
          return fmt::format(
              "The number of toolResult blocks at messages.{}.content exceeds the number of "
              "toolUse blocks of previous turn.",
              i);
        }
        auto c = r->find("content");
        if (c == r->end() || !c->is_array() || c->empty()) {
          return fmt::format(
              "The content field in the ToolResultBlock object at {} is empty. Add content and try "
              "again.",
              where);
        }
        for (const Json& inner : *c) {
          if (auto t = inner.find("text");
              t != inner.end() && (!t->is_string() || Blank(t->get<std::string>()))) {
            return fmt::format(
                "The text field in the ToolResultContentBlock object at {} is blank. Add text to "
                "the text field, and try again.",
                where);
          }
        }
        std::string status = r->value("status", "success");
        if (status != "success" && status != "error") {
          return fmt::format(
              "Malformed input request: #/{}/toolResult/status: {} is not a valid enum value",
              where, status);
        }
      } else {
        return fmt::format("Malformed input request: #/{}: unknown content block", where);
      }
    }
    if (role == "user" && !pending.empty()) {
      return fmt::format(
          "Expected toolResult blocks at messages.{}.content for the following Ids: {}", i,
          *pending.begin());
    }
    pending = std::move(uses);
    previous = role;
  }
  if (auto tc = body.find("toolConfig"); tc != body.end()) {
    auto tools = tc->find("tools");
    if (tools == tc->end() || !tools->is_array() || tools->empty()) {
      return "The value at toolConfig.tools must contain at least 1 element.";
    }
    for (size_t i = 0; i < tools->size(); ++i) {
      const Json& spec = (*tools)[i].value("toolSpec", Json());
      if (!spec.is_object() || spec.value("name", "").empty() || !spec.contains("inputSchema") ||
          !spec["inputSchema"].contains("json")) {
        return fmt::format(
            "Malformed input request: #/toolConfig/tools/{}/toolSpec: required key [name, "
            "inputSchema] not found",
            i);
      }
    }
  }
  return {};
}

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

ConverseReply& ConverseReply::Reasoning(std::vector<std::string> deltas,
                                        std::string_view signature) {
  int i = next_index_++;
  std::string text;
  for (const auto& d : deltas) {
    text += d;
    Event("contentBlockDelta",
          Dump(Json{{"contentBlockIndex", i}, {"delta", {{"reasoningContent", {{"text", d}}}}}}));
  }
  if (!signature.empty()) {
    signed_reasoning.emplace_back(std::move(text), std::string(signature));
    Event("contentBlockDelta",
          Dump(Json{{"contentBlockIndex", i},
                    {"delta", {{"reasoningContent", {{"signature", signature}}}}}}));
  }
  return Event("contentBlockStop", Dump(Json{{"contentBlockIndex", i}}));
}

ConverseReply& ConverseReply::RedactedReasoning(std::string_view data_base64) {
  int i = next_index_++;
  redacted.emplace_back(data_base64);
  Event("contentBlockDelta",
        Dump(Json{{"contentBlockIndex", i},
                  {"delta", {{"reasoningContent", {{"redactedContent", data_base64}}}}}}));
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

ConverseReply& ConverseReply::Metadata(int64_t input_tokens, int64_t output_tokens,
                                       int64_t cache_read, int64_t cache_write) {
  Json usage = {{"inputTokens", input_tokens},
                {"outputTokens", output_tokens},
                {"totalTokens", input_tokens + output_tokens + cache_read + cache_write}};
  if (cache_read != 0 || cache_write != 0) {
    usage["cacheReadInputTokens"] = cache_read;
    usage["cacheWriteInputTokens"] = cache_write;
  }
  return Event("metadata", Dump(Json{{"usage", usage}, {"metrics", {{"latencyMs", 12}}}}));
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
  std::set<std::pair<std::string, std::string>> signed_reasoning;
  std::set<std::string> redacted;

  std::optional<ConverseReply> Take(const std::string& model) {
    std::lock_guard lk(mu);
    Queue* q = &any;
    if (auto it = by_model.find(model); it != by_model.end()) q = &it->second;
    if (q->replies.empty()) return std::nullopt;
    size_t i = std::min(q->next, q->replies.size() - 1);
    ++q->next;
    for (const auto& r : q->replies[i].signed_reasoning) signed_reasoning.insert(r);
    for (const auto& r : q->replies[i].redacted) redacted.insert(r);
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
    auto body = base::ParseJson(req.body);
    std::string broken;
    {
      std::lock_guard lk(mu);
      broken = CheckConverse(body ? *body : Json(), signed_reasoning, redacted);
    }
    if (!broken.empty()) {
      Refuse(w, 400, "ValidationException", broken);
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
