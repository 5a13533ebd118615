#include "model/provider/compat/stream.h"

#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "model/provider/costparse/costparse.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"
#include "model/provider/transform/tool_index.h"
#include "model/provider/transform/tool_text.h"

namespace oru::model::provider::compat {

namespace {

namespace standard = foundation::standard;
using Json = nlohmann::json;

using base::ascii::TrimSpace;

// --- chunk decoding ---------------------------------------------------------------------------

struct ToolFragment {
  std::optional<int64_t> index;  // some servers leave it out; the id then tells calls apart
  std::string id;
  std::string name;
  std::string arguments;
};

struct ChunkUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  std::optional<int64_t> cached_tokens;
  std::optional<int64_t> cache_write_tokens;
  std::optional<int64_t> reasoning_tokens;
};

struct Chunk {
  std::optional<Json> error;  // a failure reported inside the stream
  std::string content;
  std::string refusal;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<ToolFragment> tool_calls;
  std::string finish_reason;
  std::optional<ChunkUsage> usage;
};

using Reader = MemberReader;

base::Result<void> ReadChunk(const Json& v, bool fold, Chunk* c) {
  if (!v.is_object()) return Reader::Mismatch("chunk", "an object");
  Reader r{fold};
  if (const Json* error = r.Get(v, "error")) c->error = *error;
  if (const Json* choices = r.Get(v, "choices")) {
    if (!choices->is_array()) return Reader::Mismatch("choices", "an array");
    if (!choices->empty()) {
      const Json& choice = (*choices)[0];
      if (!choice.is_null()) {
        if (!choice.is_object()) return Reader::Mismatch("choices", "a list of objects");
        ORU_TRY(r.Str(choice, "finish_reason", &c->finish_reason));
        const Json* delta = ORU_TRY(r.Obj(choice, "delta"));
        if (delta != nullptr) {
          ORU_TRY(r.Str(*delta, "content", &c->content));
          ORU_TRY(r.Str(*delta, "refusal", &c->refusal));
          ORU_TRY(r.Str(*delta, "reasoning_content", &c->reasoning_content));
          ORU_TRY(r.Str(*delta, "reasoning", &c->reasoning));
          if (const Json* calls = r.Get(*delta, "tool_calls")) {
            if (!calls->is_array()) return Reader::Mismatch("tool_calls", "an array");
            for (const Json& call : *calls) {
              ToolFragment f;
              if (!call.is_null()) {
                if (!call.is_object()) return Reader::Mismatch("tool_calls", "a list of objects");
                ORU_TRY(r.OptInt(call, "index", &f.index));
                ORU_TRY(r.Str(call, "id", &f.id));
                const Json* fn = ORU_TRY(r.Obj(call, "function"));
                if (fn != nullptr) {
                  ORU_TRY(r.Str(*fn, "name", &f.name));
                  ORU_TRY(r.Str(*fn, "arguments", &f.arguments));
                }
              }
              c->tool_calls.push_back(std::move(f));
            }
          }
        }
      }
    }
  }
  const Json* usage = ORU_TRY(r.Obj(v, "usage"));
  if (usage != nullptr) {
    ChunkUsage u;
    ORU_TRY(r.Int(*usage, "prompt_tokens", &u.prompt_tokens));
    ORU_TRY(r.Int(*usage, "completion_tokens", &u.completion_tokens));
    ORU_TRY(r.Int(*usage, "prompt_cache_hit_tokens", &u.prompt_cache_hit_tokens));
    const Json* prompt = ORU_TRY(r.Obj(*usage, "prompt_tokens_details"));
    if (prompt != nullptr) {
      ORU_TRY(r.OptInt(*prompt, "cached_tokens", &u.cached_tokens));
      ORU_TRY(r.OptInt(*prompt, "cache_write_tokens", &u.cache_write_tokens));
    }
    const Json* completion = ORU_TRY(r.Obj(*usage, "completion_tokens_details"));
    if (completion != nullptr) {
      ORU_TRY(r.OptInt(*completion, "reasoning_tokens", &u.reasoning_tokens));
    }
    c->usage = u;
  }
  return base::Ok();
}

// Reads the common chunk, a piece of text or reasoning and perhaps a finish reason, straight off
// its text once the strict decoder has checked it (so names are unique and the text is sound):
// no document is built. It declines, and ReadChunk reads the chunk from a full document, for
// anything else: a usage, an error or tool calls, a member of another kind than expected, or a
// member name written with escapes.
class DeltaScanner {
 public:
  // True when c holds the whole chunk.
  bool Scan(std::string_view data, Chunk* c) {
    if (!base::ValidateJsonStrict(data)) return false;
    p_ = data.data();
    end_ = p_ + data.size();
    c_ = c;
    return Object(Role::kRoot);
  }

 private:
  enum class Role { kRoot, kChoice, kDelta };

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Is(char ch) {
    Ws();
    if (p_ == end_ || *p_ != ch) return false;
    ++p_;
    return true;
  }
  bool Null() {
    Ws();
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }
  // At an opening quote: the raw text between the quotes. The text is sound, so the first quote
  // after an even run of backslashes closes the string.
  std::string_view RawString() {
    const char* start = ++p_;
    while (true) {
      const char* q =
          static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
      size_t slashes = 0;
      for (const char* b = q; b > start && b[-1] == '\\'; --b) ++slashes;
      p_ = q + 1;
      if (slashes % 2 == 0) return std::string_view(start, static_cast<size_t>(q - start));
    }
  }
  void Skip() {
    Ws();
    if (*p_ == '"') {
      RawString();
      return;
    }
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
      return;
    }
    int depth = 0;
    do {
      if (*p_ == '"') {
        RawString();
        continue;
      }
      if (*p_ == '{' || *p_ == '[') ++depth;
      if (*p_ == '}' || *p_ == ']') --depth;
      ++p_;
    } while (depth > 0);
  }
  // A string or null; anything else declines.
  bool Text(std::string* out) {
    if (Null()) return true;
    if (*p_ != '"') return false;
    const char* token = p_;
    std::string_view raw = RawString();
    if (raw.find('\\') == std::string_view::npos) {
      out->assign(raw);
      return true;
    }
    auto decoded = base::ParseJsonStrict(std::string_view(token, static_cast<size_t>(p_ - token)));
    if (!decoded || !decoded->is_string()) return false;
    *out = std::move(decoded->get_ref<std::string&>());
    return true;
  }
  bool Choices() {
    if (Null()) return true;
    if (!Is('[')) return false;
    if (Is(']')) return true;
    if (!Null()) {
      Ws();
      if (*p_ != '{' || !Object(Role::kChoice)) return false;
    }
    while (Is(',')) Skip();
    return Is(']');
  }
  bool Member(Role role, std::string_view key) {
    Ws();
    switch (role) {
      case Role::kRoot:
        if (key == "choices") return Choices();
        if (key == "error" || key == "usage") return Null();
        break;
      case Role::kChoice:
        if (key == "finish_reason") return Text(&c_->finish_reason);
        if (key == "delta") return Null() || (*p_ == '{' && Object(Role::kDelta));
        break;
      case Role::kDelta:
        if (key == "content") return Text(&c_->content);
        if (key == "refusal") return Text(&c_->refusal);
        if (key == "reasoning_content") return Text(&c_->reasoning_content);
        if (key == "reasoning") return Text(&c_->reasoning);
        if (key == "tool_calls") return Null();
        break;
    }
    Skip();
    return true;
  }
  bool Object(Role role) {
    if (!Is('{')) return false;
    if (Is('}')) return true;
    do {
      Ws();
      std::string_view key = RawString();
      if (key.find('\\') != std::string_view::npos || !Is(':') || !Member(role, key)) return false;
    } while (Is(','));
    return Is('}');
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Chunk* c_ = nullptr;
};

standard::Usage ToUsage(const ChunkUsage& u) {
  standard::Usage out;
  int64_t cache_read = std::max<int64_t>(u.prompt_cache_hit_tokens, 0);
  if (u.cached_tokens && *u.cached_tokens >= 1) cache_read = *u.cached_tokens;
  int64_t cache_write =
      u.cache_write_tokens && *u.cache_write_tokens >= 1 ? *u.cache_write_tokens : 0;
  out.cache_read = cache_read;
  out.cache_write = cache_write;
  out.reasoning_tokens = u.reasoning_tokens && *u.reasoning_tokens >= 1 ? *u.reasoning_tokens : 0;
  int64_t input = u.prompt_tokens - cache_read - cache_write;
  out.input_tokens = input < 0 ? u.prompt_tokens : input;
  out.output_tokens = u.completion_tokens;
  return out;
}

// --- the stream -------------------------------------------------------------------------------

struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
};

class streamResult final : public ModelStreamBase {
 public:
  streamResult(StreamOrigin origin, std::unique_ptr<transport::ReadCloser> body,
               bool usage_requested)
      : ModelStreamBase(std::move(origin), std::move(body)), usage_requested_(usage_requested) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  // False when the consumer asked to stop.
  bool Chunk(std::string_view data, const standard::ModelEventYield& yield,
             std::optional<base::Error>* failure);
  standard::ModelEvent Completion();

  bool usage_requested_ = true;
  DeltaScanner scanner_;

  std::string reasoning_;
  std::string text_;
  std::map<int64_t, PendingCall> calls_;
  transform::ToolCallIndexer indexer_;
  standard::StopReason stop_reason_ = standard::kStopReasonEndTurn;
  bool finished_ = false;  // a finish reason arrived
  bool refused_ = false;
  std::optional<standard::Usage> usage_;
  std::optional<standard::Cost> reported_;
};

bool streamResult::Chunk(std::string_view data, const standard::ModelEventYield& yield,
                         std::optional<base::Error>* failure) {
  struct Chunk c;
  std::optional<standard::Cost> reported;
  if (!scanner_.Scan(data, &c)) {
    auto decoded = DecodeExternalJSON(data, [&](const Json& v, bool fold) -> base::Result<void> {
      c = {};
      ORU_TRY(ReadChunk(v, fold, &c));
      // The payload is read for a reported cost only until one has been found.
      if (c.usage && !reported_) reported = costparse::FromUsagePayloadValue(v);
      return base::Ok();
    });
    if (!decoded) {
      *failure = decoded.error().Wrap("decode streaming response");
      return false;
    }
  }
  if (c.error || c.finish_reason == "error") {
    // The service gave up after answering 200; what arrived so far is no answer.
    std::string message = "provider stream error: ";
    message += c.error ? c.error->dump(-1, ' ', false, Json::error_handler_t::replace)
                       : std::string("finish_reason \"error\"");
    *failure = InBandError(c.error.value_or(Json()), std::move(message)).ToError();
    return false;
  }
  if (c.usage) {
    standard::Usage u = ToUsage(*c.usage);
    if (!reported_) reported_ = reported;
    if (reported_) u.reported_cost = reported_;
    standard::ResolveUsageCost(&u, nullptr, &Origin().model);
    usage_ = u;
    auto e = Event(standard::kModelEventUsage);
    e.data.usage = std::move(u);
    if (!yield(e, std::nullopt)) return false;
  }
  const std::string& reasoning = c.reasoning_content.empty() ? c.reasoning : c.reasoning_content;
  if (!reasoning.empty()) {
    reasoning_ += reasoning;
    std::string stripped = transform::StripControlTokens(reasoning);
    if (!stripped.empty()) {
      auto e = Event(standard::kModelEventReasoningDelta);
      e.data.text = std::move(stripped);
      if (!yield(e, std::nullopt)) return false;
    }
  }
  // A refusal is the answer the user sees, and the turn waits for them.
  if (!c.refusal.empty()) refused_ = true;
  for (const std::string* piece : {&c.content, &c.refusal}) {
    if (piece->empty()) continue;
    text_ += *piece;
    std::string stripped = transform::StripControlTokens(*piece);
    if (!stripped.empty()) {
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(stripped);
      if (!yield(e, std::nullopt)) return false;
    }
  }
  for (const ToolFragment& f : c.tool_calls) {
    const int64_t index = indexer_.IndexOf(f.index, f.id);
    auto [it, fresh] = calls_.try_emplace(index, PendingCall{f.id, f.name, ""});
    PendingCall& call = it->second;
    if (!fresh) {
      if (call.id.empty()) call.id = f.id;
      if (call.name.empty()) call.name = f.name;
    }
    call.arguments += f.arguments;
    auto e = Event(standard::kModelEventToolCallDelta);
    e.data.tool_call =
        standard::ToolCallEvent{call.id, call.name, f.arguments, static_cast<int>(index)};
    if (!yield(e, std::nullopt)) return false;
  }
  if (!c.finish_reason.empty()) {
    finished_ = true;
    if (c.finish_reason == "stop") {
      stop_reason_ = standard::kStopReasonEndTurn;
    } else if (c.finish_reason == "length") {
      stop_reason_ = standard::kStopReasonMaxTokens;
    } else if (c.finish_reason == "tool_calls" || c.finish_reason == "function_call") {
      stop_reason_ = standard::kStopReasonToolUse;
    } else if (c.finish_reason == "content_filter") {
      refused_ = true;
    } else {
      foundation::log::Default().Warn(
          "openai-compatible: unrecognized finish reason",
          foundation::log::String("request_id", Origin().request_id.String()),
          foundation::log::String("finish_reason", c.finish_reason));
    }
  }
  return true;
}

standard::ModelEvent streamResult::Completion() {
  standard::AssistantMessage msg;
  std::string reasoning = transform::StripControlTokens(reasoning_);
  std::string text = transform::StripControlTokens(text_);
  if (!reasoning.empty()) msg.content.push_back(standard::NewReasoningContent(reasoning, {}));
  if (!text.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(text)));
  for (auto& [index, call] : calls_) {
    msg.content.push_back(standard::NewToolCallContent(
        call.id, call.name, base::RawJson::Unchecked(call.arguments), static_cast<int>(index)));
  }
  msg.id = standard::MessageID("msg_" + Origin().request_id.String());
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = refused_ ? standard::kStopReasonNeedsUser : stop_reason_;
  msg.usage = usage_;
  transform::AdaptModelCompletion(&msg, Origin().model);
  auto e = Event(standard::kModelEventComplete);
  e.data.usage = usage_;
  e.data.stop_reason = msg.stop_reason;
  e.data.message = std::move(msg);
  return e;
}

void streamResult::Run(const standard::ModelEventYield& yield) {
  std::optional<base::Error> failure;
  bool done = false;
  bool stopped = false;
  // Ends Feed early; the flags above say why.
  const base::Error halt = base::Error::New("halt");
  base::SseParser parser([&](base::SseEvent ev) -> base::Result<void> {
    std::string_view data = TrimSpace(ev.data);
    if (data == "[DONE]") {
      done = true;
      return halt;
    }
    if (!Chunk(data, yield, &failure)) {
      if (!failure) stopped = true;
      return halt;
    }
    return base::Ok();
  });
  const auto feed = [&](std::string_view bytes) {
    auto fed = parser.Feed(bytes);
    if (!fed && !done && !stopped && !failure)
      failure = fed.error().Wrap("read streaming response");
    return fed.has_value();
  };
  std::optional<base::Error> read_error = ReadBody(feed);
  // Complete lines at the end still count; a torn last line does not.
  if (!read_error && !done && !stopped && !failure && EndedOnLineBreak()) (void)parser.Feed("\r\n");
  (void)Close();  // the body is done with; what it ended with is already known

  if (stopped) return;
  if (failure) {
    yield(Event(), failure);
    return;
  }
  if (done) {
    yield(Completion(), std::nullopt);
    return;
  }
  // Servers that leave out "[DONE]" still end a whole answer: its finish reason, and the usage
  // when it was asked for, are in. Retrying it would bill it twice.
  if (!read_error && finished_ && (!usage_requested_ || usage_)) {
    yield(Completion(), std::nullopt);
    return;
  }
  yield(Event(), Unfinished(read_error));
}

}  // namespace

std::unique_ptr<standard::ModelStream> NewStreamResult(const standard::ModelRequest& request,
                                                       std::unique_ptr<transport::ReadCloser> body,
                                                       bool usage_requested) {
  return std::make_unique<streamResult>(StreamOrigin::Of(request), std::move(body),
                                        usage_requested);
}

}  // namespace oru::model::provider::compat
