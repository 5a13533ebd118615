// Posting a generateContent request and reading its event stream.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sse.h"
#include "base/utf8.h"
#include "foundation/httpx/httpx.h"
#include "foundation/standard/structured_error.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/errors.h"
#include "model/provider/google/gemini.h"
#include "model/provider/stream.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::google {

namespace {

using Json = nlohmann::json;

constexpr long long kErrorTextBytes = 4096;

struct ChunkPart {
  std::string text;
  bool thought = false;
  bool has_call = false;
  std::string call_name;
  std::string call_args;
  std::string signature;  // thoughtSignature: the service wants it back on the same part
};

struct Chunk {
  std::vector<ChunkPart> parts;  // of the first candidate
  std::string finish_reason;
  std::string block_reason;   // promptFeedback: the prompt was refused
  std::optional<Json> error;  // an error object sent in the stream
  std::optional<standard::Usage> usage;
};

base::Error Mismatch(std::string_view key) {
  return base::Error::New(fmt::format("json: member {} has the wrong type", base::Quote(key)));
}

// Like a struct decoder: absent or null members stay zero, a member of another type fails the
// whole chunk.
base::Result<void> ReadChunk(const Json& v, bool fold, Chunk* c) {
  *c = {};
  if (!v.is_object()) return Mismatch("chunk");
  auto get = [&](const Json& obj, std::string_view key) -> const Json* {
    const Json* m = FindMember(obj, key, fold);
    return m == nullptr || m->is_null() ? nullptr : m;
  };
  auto str = [&](const Json& obj, std::string_view key, std::string* out) -> base::Result<void> {
    const Json* m = get(obj, key);
    if (m == nullptr) return base::Ok();
    if (!m->is_string()) return Mismatch(key);
    *out = m->get<std::string>();
    return base::Ok();
  };
  auto integer = [&](const Json& obj, std::string_view key, int64_t* out) -> base::Result<void> {
    const Json* m = get(obj, key);
    if (m == nullptr) return base::Ok();
    if (!m->is_number_integer()) return Mismatch(key);
    *out = m->get<int64_t>();
    return base::Ok();
  };

  if (const Json* cands = get(v, "candidates")) {
    if (!cands->is_array()) return Mismatch("candidates");
    for (size_t i = 0; i < cands->size(); ++i) {
      const Json& cand = (*cands)[i];
      if (cand.is_null()) continue;
      if (!cand.is_object()) return Mismatch("candidates");
      if (i > 0) continue;  // only the first candidate is read, the rest only type-checked
      ORU_TRY(str(cand, "finishReason", &c->finish_reason));
      const Json* content = get(cand, "content");
      if (content == nullptr) continue;
      if (!content->is_object()) return Mismatch("content");
      const Json* parts = get(*content, "parts");
      if (parts == nullptr) continue;
      if (!parts->is_array()) return Mismatch("parts");
      for (const Json& p : *parts) {
        ChunkPart part;
        if (!p.is_null()) {
          if (!p.is_object()) return Mismatch("parts");
          ORU_TRY(str(p, "text", &part.text));
          ORU_TRY(str(p, "thoughtSignature", &part.signature));
          if (const Json* t = get(p, "thought")) {
            if (!t->is_boolean()) return Mismatch("thought");
            part.thought = t->get<bool>();
          }
          if (const Json* fc = get(p, "functionCall")) {
            if (!fc->is_object()) return Mismatch("functionCall");
            part.has_call = true;
            ORU_TRY(str(*fc, "name", &part.call_name));
            if (const Json* args = FindMember(*fc, "args", fold)) {
              part.call_args = args->dump(-1, ' ', false, Json::error_handler_t::replace);
            }
          }
        }
        c->parts.push_back(std::move(part));
      }
    }
  }
  if (const Json* u = get(v, "usageMetadata")) {
    if (!u->is_object()) return Mismatch("usageMetadata");
    int64_t prompt = 0, candidates = 0, total = 0, thoughts = 0, cached = 0;
    ORU_TRY(integer(*u, "promptTokenCount", &prompt));
    ORU_TRY(integer(*u, "candidatesTokenCount", &candidates));
    ORU_TRY(integer(*u, "totalTokenCount", &total));
    ORU_TRY(integer(*u, "thoughtsTokenCount", &thoughts));
    ORU_TRY(integer(*u, "cachedContentTokenCount", &cached));
    // The prompt count includes the cached tokens and the candidates count leaves the thoughts
    // out, though both are billed as output.
    standard::Usage usage;
    usage.cache_read = std::clamp<int64_t>(cached, 0, std::max<int64_t>(prompt, 0));
    usage.input_tokens = prompt - usage.cache_read;
    usage.output_tokens = candidates + thoughts;
    usage.reasoning_tokens = thoughts;
    c->usage = usage;
  }
  if (const Json* err = get(v, "error")) {
    if (!err->is_object()) return Mismatch("error");
    c->error = *err;
  }
  if (const Json* fb = get(v, "promptFeedback")) {
    if (!fb->is_object()) return Mismatch("promptFeedback");
    ORU_TRY(str(*fb, "blockReason", &c->block_reason));
  }
  return base::Ok();
}

class streamResult final : public ModelStreamBase {
 public:
  streamResult(StreamOrigin origin, std::unique_ptr<transport::ReadCloser> body, std::string label)
      : ModelStreamBase(std::move(origin), std::move(body)), label_(std::move(label)) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  // False when the consumer asked to stop.
  bool Line(std::string_view line, const standard::ModelEventYield& yield);
  std::string NextCallID();

  std::string label_;
  bool finished_ = false;  // a finish reason arrived
  int next_index_ = 0;
  int64_t last_id_ = 0;
  // The reply so far, handed over whole with the finish reason.
  std::string reasoning_;
  std::string text_;
  std::vector<standard::Content> calls_;
  std::optional<standard::Usage> usage_;
  std::optional<base::Error> blocked_;  // a refused prompt or an error sent in the stream
};

// Wall-clock nanoseconds, kept strictly rising so two calls of one reply never share an id.
std::string streamResult::NextCallID() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  last_id_ = std::max(now, last_id_ + 1);
  return fmt::format("call_{}", last_id_);
}

bool streamResult::Line(std::string_view raw, const standard::ModelEventYield& yield) {
  std::string_view line = base::ascii::TrimSpace(raw);
  if (!line.starts_with("data: ")) return true;
  Chunk c;
  auto decoded = DecodeExternalJSON(
      line.substr(6), [&](const Json& v, bool fold) { return ReadChunk(v, fold, &c); });
  if (!decoded) return true;  // not a chunk ("[DONE]" and the like)
  if (c.usage) {
    standard::ResolveUsageCost(&*c.usage, nullptr, &Origin().model);
    usage_ = c.usage;
    auto e = Event(standard::kModelEventUsage);
    e.data.usage = *c.usage;
    if (!yield(e, std::nullopt)) return false;
  }
  if (c.error) {
    std::string message;
    if (auto m = c.error->find("message"); m != c.error->end() && m->is_string()) message = *m;
    blocked_ = InBandError(*c.error, fmt::format("{} stream error: {}", label_, message)).ToError();
    return false;
  }
  if (!c.block_reason.empty() && c.parts.empty() && c.finish_reason.empty()) {
    // Asking again gets the same answer.
    standard::StructuredError e = standard::NewStructuredError(
        standard::kErrorClassPermanent, std::string(kCodeContentFilter),
        fmt::format("the prompt was blocked ({})", c.block_reason), standard::kRecoveryFail);
    blocked_ = e.ToError();
    return false;
  }
  for (ChunkPart& p : c.parts) {
    if (p.thought) {
      reasoning_ += p.text;
      auto e = Event(standard::kModelEventReasoningDelta);
      e.data.text = std::move(p.text);
      if (!yield(e, std::nullopt)) return false;
    } else if (!p.text.empty()) {
      text_ += p.text;
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(p.text);
      if (!yield(e, std::nullopt)) return false;
    }
    if (p.has_call) {
      // The call arrives whole; each call of the reply gets an index of its own.
      standard::ToolCallEvent call{NextCallID(), p.call_name, p.call_args, next_index_++};
      standard::Content content = standard::NewToolCallContent(
          call.id, call.name, base::RawJson::Unchecked(call.arguments), call.index);
      if (!p.signature.empty()) {
        content.provider_metadata[std::string(kThoughtSignatureKey)] =
            base::RawJson::FromJson(Json(p.signature));
      }
      calls_.push_back(std::move(content));
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call = std::move(call);
      if (!yield(e, std::nullopt)) return false;
    }
  }
  if (!c.finish_reason.empty() && !finished_) {
    finished_ = true;
    standard::AssistantMessage msg;
    if (!reasoning_.empty()) msg.content.push_back(standard::NewReasoningContent(reasoning_, {}));
    if (!text_.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(text_)));
    for (auto& call : calls_) msg.content.push_back(std::move(call));
    msg.id = standard::MessageID("msg_" + Origin().request_id.String());
    msg.role = standard::kRoleAssistant;
    msg.created_at = base::Now();
    msg.stop_reason = c.finish_reason == "MAX_TOKENS" ? standard::kStopReasonMaxTokens
                                                      : standard::kStopReasonEndTurn;
    msg.usage = usage_;
    auto e = Event(standard::kModelEventComplete);
    e.data.stop_reason = msg.stop_reason;
    e.data.usage = usage_;
    e.data.message = std::move(msg);
    if (!yield(e, std::nullopt)) return false;
  }
  return true;
}

void streamResult::Run(const standard::ModelEventYield& yield) {
  std::string pending;
  std::optional<base::Error> failure;
  bool stopped = false;
  std::optional<base::Error> read_error = ReadBody([&](std::string_view chunk) {
    while (!stopped && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      pending.append(piece);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (pending.size() > transport::kMaxLineBytes) {
        failure = base::ErrSseLineTooLong().WrapAs(fmt::format(
            "read streaming response: line longer than {} bytes", transport::kMaxLineBytes));
        return false;
      }
      if (nl != std::string_view::npos) {
        stopped = !Line(pending, yield);
        pending.clear();
      }
    }
    return !stopped;
  });
  if (read_error) {
    failure = read_error;
  } else if (!failure && !stopped && !pending.empty()) {
    stopped = !Line(pending, yield);
  }
  (void)Close();  // the body is done with; what it ended with is already known
  if (blocked_) {
    yield(Event(), blocked_);
    return;
  }
  if (stopped) return;
  // Once the finish reason is in, the answer is whole; a connection torn afterwards loses nothing.
  if (finished_) return;
  // A body that ends before any finish reason is a cut-off answer, not a complete one.
  yield(Event(), Unfinished(failure));
}

}  // namespace

std::shared_ptr<base::HttpClient> NewStreamingClient(base::Duration stream_idle) {
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = base::Duration::zero();
  t.header_timeout = stream_idle > base::Duration::zero() ? stream_idle : base::Duration::zero();
  return std::make_shared<base::HttpClient>(t);
}

base::Result<std::unique_ptr<standard::ModelStream>> StreamGenerateContent(
    const base::Context& ctx, const std::shared_ptr<base::HttpClient>& client,
    const std::string& url, base::HttpHeaders headers, const standard::ModelRequest& request,
    base::Duration stream_idle, std::string_view label) {
  auto body = EncodeRequestBody(request);
  if (!body) return body.error().Wrap("marshal request");
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(*body);
  req.headers = std::move(headers);
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!base::ValidHttpToken(name) || !base::ValidHttpHeaderValue(value)) {
      return base::Error::New(
          fmt::format("create request: invalid value for header {}", base::Quote(name)));
    }
  }

  auto resp = transport::OpenStream(ctx, client, std::move(req));
  if (!resp) return NormalizeGenericError(resp.error())->ToError();

  if (resp->status < 200 || resp->status > 299) {
    std::string text = foundation::textutil::Truncate(ReadErrorBody(*resp->body), kErrorTextBytes);
    return NormalizeHTTPError(
               resp->status, fmt::format("{} api error (status {}): {}", label, resp->status, text),
               std::nullopt, {&resp->headers})
        .ToError();
  }
  return std::unique_ptr<standard::ModelStream>(std::make_unique<streamResult>(
      StreamOrigin::Of(request), WatchBody(std::move(resp->body), stream_idle),
      std::string(label)));
}

}  // namespace oru::model::provider::google
