// Posting a generateContent request and reading its event stream.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/sse.h"
#include "foundation/httpx/httpx.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/errors.h"
#include "model/provider/google/gemini.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::google {

namespace {

using Json = nlohmann::json;

constexpr size_t kReadBytes = 32768;
constexpr size_t kErrorBodyBytes = 65536;
constexpr long long kErrorTextBytes = 4096;

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct ChunkPart {
  std::string text;
  bool thought = false;
  bool has_call = false;
  std::string call_name;
  std::string call_args;
};

struct Chunk {
  std::vector<ChunkPart> parts;  // of the first candidate
  std::string finish_reason;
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
    int64_t prompt = 0, candidates = 0, total = 0;
    ORU_TRY(integer(*u, "promptTokenCount", &prompt));
    ORU_TRY(integer(*u, "candidatesTokenCount", &candidates));
    ORU_TRY(integer(*u, "totalTokenCount", &total));
    standard::Usage usage;
    usage.input_tokens = prompt;
    usage.output_tokens = candidates;
    c->usage = usage;
  }
  return base::Ok();
}

class streamResult final : public standard::ModelStream {
 public:
  streamResult(standard::ModelRequest request, std::unique_ptr<transport::ReadCloser> body)
      : request_(std::move(request)), body_(std::move(body)) {}
  ~streamResult() override { (void)body_->Close(); }

  void Events(const standard::ModelEventYield& yield) override;
  base::Result<void> Close() override { return body_->Close(); }

 private:
  standard::ModelEvent Event(const standard::ModelEventType& type) const {
    standard::ModelEvent e;
    e.request_id = request_.request_id;
    e.cycle_id = request_.cycle_id;
    e.type = type;
    return e;
  }
  // False when the consumer asked to stop.
  bool Line(std::string_view line, const standard::ModelEventYield& yield);
  std::string NextCallID();

  standard::ModelRequest request_;
  std::unique_ptr<transport::ReadCloser> body_;
  bool finished_ = false;  // a finish reason arrived
  int next_index_ = 0;
  int64_t last_id_ = 0;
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
  std::string_view line = TrimSpace(raw);
  if (!line.starts_with("data: ")) return true;
  Chunk c;
  auto decoded = DecodeExternalJSON(line.substr(6), [&](const Json& v, bool fold) { return ReadChunk(v, fold, &c); });
  if (!decoded) return true;  // not a chunk ("[DONE]" and the like)
  if (c.usage) {
    auto e = Event(standard::kModelEventUsage);
    e.data.usage = *c.usage;
    if (!yield(e, std::nullopt)) return false;
  }
  for (ChunkPart& p : c.parts) {
    if (p.thought) {
      auto e = Event(standard::kModelEventReasoningDelta);
      e.data.text = std::move(p.text);
      if (!yield(e, std::nullopt)) return false;
    } else if (!p.text.empty()) {
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(p.text);
      if (!yield(e, std::nullopt)) return false;
    }
    if (p.has_call) {
      // The call arrives whole; each call of the reply gets an index of its own.
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call = standard::ToolCallEvent{NextCallID(), p.call_name, p.call_args, next_index_++};
      if (!yield(e, std::nullopt)) return false;
    }
  }
  if (!c.finish_reason.empty()) {
    finished_ = true;
    auto e = Event(standard::kModelEventComplete);
    e.data.stop_reason =
        c.finish_reason == "MAX_TOKENS" ? standard::kStopReasonMaxTokens : standard::kStopReasonEndTurn;
    if (!yield(e, std::nullopt)) return false;
  }
  return true;
}

void streamResult::Events(const standard::ModelEventYield& yield) {
  std::string pending;
  std::string buf(kReadBytes, '\0');
  std::optional<base::Error> failure;
  bool stopped = false;
  while (!stopped) {
    auto n = body_->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (n.error().Is(transport::ErrEOF())) {
        if (!pending.empty()) stopped = !Line(pending, yield);
      } else {
        failure = n.error();
      }
      break;
    }
    std::string_view chunk(buf.data(), *n);
    while (!stopped && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      pending.append(piece);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (pending.size() > transport::kMaxLineBytes) {
        failure = base::ErrSseLineTooLong().WrapAs(
            fmt::format("read streaming response: line longer than {} bytes", transport::kMaxLineBytes));
        break;
      }
      if (nl != std::string_view::npos) {
        stopped = !Line(pending, yield);
        pending.clear();
      }
    }
    if (failure) break;
  }
  (void)body_->Close();
  if (stopped) return;
  if (failure) {
    if (auto stalled = StreamStalledError(failure)) {
      yield(Event(standard::ModelEventType()), stalled->ToError());
    } else if (!finished_ && transport::AsNetworkError(*failure) != nullptr) {
      yield(Event(standard::ModelEventType()), StreamClosedError(failure).ToError());
    } else {
      yield(Event(standard::ModelEventType()), failure);
    }
    return;
  }
  // A body that ends before any finish reason is a cut-off answer, not a complete one.
  if (!finished_) yield(Event(standard::ModelEventType()), StreamClosedError(std::nullopt).ToError());
}

}  // namespace

std::shared_ptr<base::HttpClient> NewStreamingClient(base::Duration stream_idle) {
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = base::Duration::zero();
  t.header_timeout = stream_idle > base::Duration::zero() ? stream_idle : base::Duration::zero();
  return std::make_shared<base::HttpClient>(t);
}

base::Result<std::unique_ptr<standard::ModelStream>> StreamGenerateContent(
    const base::Context& ctx, const std::shared_ptr<base::HttpClient>& client, const std::string& url,
    base::HttpHeaders headers, const standard::ModelRequest& request, base::Duration stream_idle,
    std::string_view label) {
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
      return base::Error::New(fmt::format("create request: invalid value for header {}", base::Quote(name)));
    }
  }

  auto resp = transport::OpenStream(ctx, client, std::move(req));
  if (!resp) return NormalizeGenericError(resp.error())->ToError();

  if (resp->status < 200 || resp->status > 299) {
    std::string text;
    char buf[8192];
    while (text.size() < kErrorBodyBytes) {
      auto n = resp->body->Read(std::span<char>(buf, std::min(sizeof buf, kErrorBodyBytes - text.size())));
      if (!n) break;
      text.append(buf, *n);
    }
    (void)resp->body->Close();
    text = foundation::textutil::Truncate(text, kErrorTextBytes);
    return NormalizeHTTPError(resp->status, fmt::format("{} api error (status {}): {}", label, resp->status, text),
                              std::nullopt, {&resp->headers})
        .ToError();
  }
  std::unique_ptr<transport::ReadCloser> stream_body = std::move(resp->body);
  if (stream_idle > base::Duration::zero()) {
    stream_body = transport::newIdleTimeoutReadCloserWithTotal(std::move(stream_body), stream_idle,
                                                               transport::kStreamTotalBudget);
  }
  return std::unique_ptr<standard::ModelStream>(std::make_unique<streamResult>(request, std::move(stream_body)));
}

}  // namespace oru::model::provider::google
