#include "model/provider/anthropic/stream.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/sse.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/structured_error.h"
#include "model/provider/anthropic/client.h"
#include "model/provider/anthropic/convert.h"
#include "model/provider/costparse/costparse.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"

namespace oru::model::provider::anthropic {

namespace {

using Json = nlohmann::json;

base::Error ClosedBeforeCompletion(const base::Error& cause) {
  standard::StructuredError e;
  e.error_class = standard::kErrorClassTransient;
  e.code = "provider.stream_closed";
  e.message = "stream closed before completion";
  e.recovery = standard::kRecoveryRetry;
  e.cause = cause;
  return e.ToError();
}

const Json* Member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

std::string Str(const Json& v, const char* key) {
  const Json* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t Int(const Json& v, const char* key) {
  const Json* m = Member(v, key);
  if (m == nullptr || !m->is_number()) return 0;
  return m->is_number_integer() ? m->get<int64_t>() : static_cast<int64_t>(m->get<double>());
}

bool KnownBlockType(std::string_view type) {
  static constexpr std::string_view kKnown[] = {
      "text",
      "thinking",
      "server_tool_use",
      "container_upload",
      "redacted_thinking",
      "web_fetch_tool_result",
      "web_search_tool_result",
      "tool_search_tool_result",
      "code_execution_tool_result",
      "bash_code_execution_tool_result",
      "text_editor_code_execution_tool_result",
  };
  return std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
}

struct Call {
  std::string id;
  std::string name;
  std::string arguments;
};

// One thinking or redacted_thinking block. The service checks each signature against its own
// block, so blocks are never merged.
struct Thought {
  std::string thinking;
  std::string signature;
  std::string redacted;  // the data of a redacted_thinking block
  bool is_redacted = false;
};

// What one run of the iterator has gathered.
struct Gathered {
  std::map<int64_t, Call> calls;  // by content-block index
  std::string text;
  std::map<int64_t, Thought> thoughts;  // by content-block index
  std::optional<standard::Usage> usage;
  std::optional<standard::Cost> reported;
  standard::StopReason stop_reason = standard::kStopReasonEndTurn;
  std::set<std::string> logged;
  bool stopped = false;  // message_stop arrived
};

class anthropicModelStream final : public ModelStreamBase {
 public:
  anthropicModelStream(const base::Context& ctx, StreamOrigin origin,
                       std::unique_ptr<transport::ReadCloser> body,
                       std::optional<base::Error> open_error)
      : ModelStreamBase(std::move(origin), std::move(body), std::move(open_error)), ctx_(ctx) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  base::Error OpenError(const base::Error& err) const override { return streamError(err); }
  void Unrecognized(Gathered& g, std::string_view kind, std::string_view type) const;
  // False when the consumer declined an event.
  bool Handle(const Json& data, std::string_view type, Gathered& g,
              const standard::ModelEventYield& yield);
  void Finish(Gathered& g, const standard::ModelEventYield& yield);

  base::Context ctx_;
};

void anthropicModelStream::Unrecognized(Gathered& g, std::string_view kind,
                                        std::string_view type) const {
  std::string key = std::string(kind) + "/" + std::string(type);
  if (!g.logged.insert(key).second) return;
  foundation::log::Default().Warn(
      "anthropic: unrecognized stream frame",
      foundation::log::String("request_id", Origin().request_id.String()),
      foundation::log::String("kind", std::string(kind)),
      foundation::log::String("type", std::string(type)));
}

bool anthropicModelStream::Handle(const Json& data, std::string_view type, Gathered& g,
                                  const standard::ModelEventYield& yield) {
  if (type == "message_start") {
    if (!g.reported) g.reported = costparse::FromUsagePayloadValue(data);
    const Json* message = Member(data, "message");
    const Json* usage = message != nullptr ? Member(*message, "usage") : nullptr;
    if (usage != nullptr && Int(*usage, "input_tokens") >= 1) {
      standard::Usage u;
      u.input_tokens = Int(*usage, "input_tokens");
      u.cache_read = std::max<int64_t>(Int(*usage, "cache_read_input_tokens"), 0);
      u.cache_write = std::max<int64_t>(Int(*usage, "cache_creation_input_tokens"), 0);
      g.usage = u;
    }
    return true;
  }
  if (type == "message_delta") {
    if (!g.reported) g.reported = costparse::FromUsagePayloadValue(data);
    if (const Json* usage = Member(data, "usage"); usage != nullptr) {
      if (int64_t out = Int(*usage, "output_tokens"); out > 0) {
        if (!g.usage) g.usage = standard::Usage{};
        g.usage->output_tokens = out;
      }
    }
    const Json* delta = Member(data, "delta");
    std::string reason = delta != nullptr ? Str(*delta, "stop_reason") : std::string();
    if (reason == "end_turn") {
      g.stop_reason = standard::kStopReasonEndTurn;
    } else if (reason == "tool_use") {
      g.stop_reason = standard::kStopReasonToolUse;
    } else if (reason == "max_tokens") {
      g.stop_reason = standard::kStopReasonMaxTokens;
    } else if (reason == "stop_sequence") {
      g.stop_reason = standard::StopReason("stop");
    } else if (reason == "refusal") {
      // No stop reason names a refusal; the turn goes back to the user instead of passing for
      // a finished answer.
      g.stop_reason = standard::kStopReasonNeedsUser;
    } else if (!reason.empty()) {
      Unrecognized(g, "stop_reason", reason);
    }
    return true;
  }
  if (type == "content_block_start") {
    const Json* block = Member(data, "content_block");
    std::string block_type = block != nullptr ? Str(*block, "type") : std::string();
    if (block_type == "tool_use") {
      int64_t index = Int(data, "index");
      Call call{Str(*block, "id"), Str(*block, "name"), ""};
      g.calls[index] = call;
      auto e = Event(standard::kModelEventToolCallStart);
      e.data.tool_call = standard::ToolCallEvent{call.id, call.name, "", static_cast<int>(index)};
      return yield(e, std::nullopt);
    }
    if (block_type == "thinking") {
      Thought& t = g.thoughts[Int(data, "index")];
      t.thinking += Str(*block, "thinking");
      t.signature += Str(*block, "signature");
      return true;
    }
    if (block_type == "redacted_thinking") {
      Thought& t = g.thoughts[Int(data, "index")];
      t.is_redacted = true;
      t.redacted = Str(*block, "data");
      return true;
    }
    if (!KnownBlockType(block_type)) Unrecognized(g, "content_block", block_type);
    return true;
  }
  if (type == "content_block_delta") {
    const Json* delta = Member(data, "delta");
    if (delta == nullptr) return true;
    std::string delta_type = Str(*delta, "type");
    if (std::string thinking = Str(*delta, "thinking");
        delta_type == "thinking_delta" || !thinking.empty()) {
      g.thoughts[Int(data, "index")].thinking += thinking;
      if (thinking.empty()) return true;
      auto e = Event(standard::kModelEventReasoningDelta);
      e.data.text = std::move(thinking);
      return yield(e, std::nullopt);
    }
    if (std::string signature = Str(*delta, "signature");
        delta_type == "signature_delta" || !signature.empty()) {
      g.thoughts[Int(data, "index")].signature += signature;
      return true;
    }
    if (delta_type == "text_delta") {
      std::string text = Str(*delta, "text");
      g.text += text;
      if (text.empty()) return true;
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(text);
      return yield(e, std::nullopt);
    }
    if (delta_type == "input_json_delta") {
      int64_t index = Int(data, "index");
      auto it = g.calls.find(index);
      if (it == g.calls.end()) return true;
      std::string fragment = Str(*delta, "partial_json");
      it->second.arguments += fragment;
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call = standard::ToolCallEvent{it->second.id, it->second.name,
                                                 std::move(fragment), static_cast<int>(index)};
      return yield(e, std::nullopt);
    }
    if (delta_type != "citations_delta") Unrecognized(g, "delta", delta_type);
    return true;
  }
  if (type == "message_stop") {
    g.stopped = true;
    return true;
  }
  if (type == "content_block_stop" || type == "ping") return true;
  Unrecognized(g, "event", type);
  return true;
}

void anthropicModelStream::Finish(Gathered& g, const standard::ModelEventYield& yield) {
  if (g.usage) {
    g.usage->reported_cost = g.reported;
    standard::ResolveUsageCost(&*g.usage, nullptr, &Origin().model);
    auto e = Event(standard::kModelEventUsage);
    e.data.usage = g.usage;
    if (!yield(e, std::nullopt)) return;
  }
  standard::AssistantMessage msg;
  for (auto& [index, t] : g.thoughts) {
    if (t.is_redacted) {
      if (t.redacted.empty()) continue;
      msg.content.push_back(standard::NewReasoningContent(
          "", base::RawJson::FromJson(
                  Json{{"provider", kReasoningProvider}, {"redacted", t.redacted}})));
      continue;
    }
    // A signed block with no visible text still has to be replayed.
    if (t.thinking.empty() && t.signature.empty()) continue;
    base::RawJson opaque;
    if (!t.signature.empty()) {
      opaque = base::RawJson::FromJson(
          Json{{"provider", kReasoningProvider}, {"signature", t.signature}});
    }
    msg.content.push_back(standard::NewReasoningContent(t.thinking, std::move(opaque)));
  }
  if (!g.text.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(g.text)));
  for (auto& [index, call] : g.calls) {
    msg.content.push_back(standard::NewToolCallContent(
        call.id, call.name, base::RawJson::Unchecked(call.arguments), static_cast<int>(index)));
  }
  msg.id = standard::MessageID("msg_" + Origin().request_id.String());
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = g.stop_reason;
  msg.usage = g.usage;
  auto e = Event(standard::kModelEventComplete);
  e.data.usage = g.usage;
  e.data.stop_reason = g.stop_reason;
  e.data.message = std::move(msg);
  yield(e, std::nullopt);
}

void anthropicModelStream::Run(const standard::ModelEventYield& yield) {
  Gathered g;
  std::optional<base::Error> failure;
  bool declined = false;
  const base::Error halt = base::Error::New("halt");
  base::SseParser parser([&](base::SseEvent ev) -> base::Result<void> {
    if (ev.data.empty()) return base::Ok();
    Json data;
    if (auto ok = DecodeExternalJSON(ev.data, &data); !ok) {
      failure = ok.error().Wrap("decode stream event");
      return halt;
    }
    std::string type = Str(data, "type");
    if (type.empty()) type = ev.event;
    if (type == "error") {
      const Json* err = Member(data, "error");
      std::string error_type = err != nullptr ? Str(*err, "type") : std::string();
      apiError api{statusOfErrorType(error_type), "anthropic stream error event: " + ev.data, {}};
      failure = base::Error::New(api.text).WithPayload(std::move(api));
      return halt;
    }
    if (!Handle(data, type, g, yield)) {
      declined = true;
      return halt;
    }
    return g.stopped ? halt : base::Ok();
  });

  const auto going = [&] { return !failure && !declined && !g.stopped; };
  std::optional<base::Error> read_error = ReadBody([&](std::string_view chunk) {
    if (auto fed = parser.Feed(chunk); !fed && going()) failure = fed.error();
    return going();
  });
  if (read_error) {
    failure = ctx_.Done() ? ctx_.Err().value_or(*read_error) : *read_error;
  } else if (going()) {
    // An event whose last line ended cleanly still counts.
    if (EndedOnLineBreak()) (void)parser.Feed("\r\n");
    if (going()) failure = transport::ErrEOF();
  }
  (void)Close();  // the body is done with; what it ended with is already known
  if (declined) return;
  if (failure) {
    const auto* net = transport::AsNetworkError(*failure);
    // A connection cut mid-answer is an unfinished stream like any other.
    yield(Event(), net != nullptr && !net->timeout ? ClosedBeforeCompletion(*failure)
                                                   : streamError(*failure));
    return;
  }
  Finish(g, yield);
}

}  // namespace

base::Error streamError(const base::Error& err) {
  if (const apiError* api = err.As<apiError>(); api != nullptr) {
    const base::HttpHeaders* headers = &api->headers;
    return NormalizeHTTPError(api->status, api->text, err, {headers}).ToError();
  }
  if (auto stalled = StreamStalledError(err)) return stalled->ToError();
  if (!err.Is(transport::ErrEOF()) && !err.Is(base::ErrCanceled()) &&
      !err.Is(base::ErrDeadlineExceeded())) {
    // Agent-facing failures are structured, so the runtime can pick a recovery.
    return NormalizeGenericError(base::Errorf("anthropic stream error: {}", err))->ToError();
  }
  return ClosedBeforeCompletion(err);
}

std::unique_ptr<standard::ModelStream> newModelStream(const base::Context& ctx,
                                                      const standard::ModelRequest& request,
                                                      std::unique_ptr<transport::ReadCloser> body,
                                                      std::optional<base::Error> open_error) {
  return std::make_unique<anthropicModelStream>(ctx, StreamOrigin::Of(request), std::move(body),
                                                std::move(open_error));
}

}  // namespace oru::model::provider::anthropic
