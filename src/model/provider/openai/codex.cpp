#include "model/provider/openai/codex.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/url.h"
#include "base/utf8.h"
#include "foundation/httpx/httpx.h"
#include "model/provider/costparse/costparse.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::openai {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr size_t kCodexErrorBodyBytes = 4096;
constexpr size_t kInitialReadBytes = 64 * 1024;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The schema members over {"type": "object", "properties": {}}, keys sorted.
base::Result<OJson> ToolParameters(const standard::ToolDefinition& tool) {
  Json params = {{"type", "object"}, {"properties", Json::object()}};
  if (!tool.parameters.Empty()) {
    auto parsed = base::ParseJson(tool.parameters.Bytes());
    if (!parsed) return base::Errorf("decode tool {} schema: {}", tool.name, parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
      return base::Errorf("decode tool {} schema: {}", tool.name,
                          base::Error::New("json: the schema is not an object"));
    }
    if (parsed->is_object()) {
      for (auto& [key, value] : parsed->items()) params[key] = value;
    }
  }
  return OJson::parse(Dump(params));
}

std::string ArgumentsText(const standard::ToolCallContent& call) {
  return call.arguments.Empty() ? "{}" : call.arguments.Bytes();
}

// --- the event stream -------------------------------------------------------------------------

struct Item {
  std::string type, id, call_id, name, arguments;
};

struct Frame {
  std::string type;
  std::string delta;
  std::string item_id;
  int64_t output_index = 0;
  std::string message;
  std::string refusal;
  Json error;  // the event itself for "error", the response's for "response.failed"
  Item item;
  std::string incomplete_reason;
  bool has_usage = false;
  int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0, reasoning_tokens = 0;
};

using Reader = MemberReader;

base::Result<void> ReadEvent(const Json& v, bool fold, Frame* e) {
  if (!v.is_object()) return Reader::Mismatch("event", "an object");
  Reader r{fold};
  ORU_TRY(r.Str(v, "type", &e->type));
  ORU_TRY(r.Str(v, "delta", &e->delta));
  ORU_TRY(r.Str(v, "item_id", &e->item_id));
  ORU_TRY(r.Int(v, "output_index", &e->output_index));
  ORU_TRY(r.Str(v, "message", &e->message));
  ORU_TRY(r.Str(v, "refusal", &e->refusal));
  if (e->type == "error") e->error = v;
  if (const Json* item = ORU_TRY(r.Obj(v, "item"))) {
    ORU_TRY(r.Str(*item, "type", &e->item.type));
    ORU_TRY(r.Str(*item, "id", &e->item.id));
    ORU_TRY(r.Str(*item, "call_id", &e->item.call_id));
    ORU_TRY(r.Str(*item, "name", &e->item.name));
    ORU_TRY(r.Str(*item, "arguments", &e->item.arguments));
  }
  if (const Json* resp = ORU_TRY(r.Obj(v, "response"))) {
    if (const Json* err = ORU_TRY(r.Obj(*resp, "error"))) {
      e->error = *err;
      if (e->message.empty()) ORU_TRY(r.Str(*err, "message", &e->message));
    }
    if (const Json* details = ORU_TRY(r.Obj(*resp, "incomplete_details"))) {
      ORU_TRY(r.Str(*details, "reason", &e->incomplete_reason));
    }
    if (const Json* usage = ORU_TRY(r.Obj(*resp, "usage"))) {
      e->has_usage = true;
      ORU_TRY(r.Int(*usage, "input_tokens", &e->input_tokens));
      ORU_TRY(r.Int(*usage, "output_tokens", &e->output_tokens));
      if (const Json* in = ORU_TRY(r.Obj(*usage, "input_tokens_details"))) {
        ORU_TRY(r.Int(*in, "cached_tokens", &e->cached_tokens));
      }
      if (const Json* out = ORU_TRY(r.Obj(*usage, "output_tokens_details"))) {
        ORU_TRY(r.Int(*out, "reasoning_tokens", &e->reasoning_tokens));
      }
    }
  }
  return base::Ok();
}

class codexModelStream final : public ModelStreamBase {
 public:
  codexModelStream(std::unique_ptr<transport::ReadCloser> response, StreamOrigin origin)
      : ModelStreamBase(std::move(origin), std::move(response)) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  // Reads the whole body; a declined event ends it without error.
  base::Result<bool> consume(const standard::ModelEventYield& yield);
  // False when the consumer declined the event.
  base::Result<bool> dispatch(std::string& data, const standard::ModelEventYield& yield);
  standard::ModelEvent Completion() const;

  std::string text_;
  std::string reasoning_;
  std::map<std::string, standard::ToolCallEvent> calls_;  // by item id
  standard::StopReason stop_ = standard::kStopReasonEndTurn;
  std::optional<standard::Usage> usage_;
  bool completed_ = false;
  bool refused_ = false;
  std::set<std::string> refusal_streamed_;  // items whose refusal came in deltas
};

base::Result<bool> codexModelStream::dispatch(std::string& pending,
                                              const standard::ModelEventYield& yield) {
  std::string data(base::ascii::TrimSpace(pending));
  pending.clear();
  if (data.empty() || data == "[DONE]") return true;
  Frame e;
  std::optional<standard::Cost> reported;
  auto decoded = DecodeExternalJSON(data, [&](const Json& v, bool fold) -> base::Result<void> {
    e = Frame{};
    ORU_TRY(ReadEvent(v, fold, &e));
    if (e.type == "response.completed" || e.type == "response.incomplete") {
      reported = costparse::FromUsagePayloadValue(v);
    }
    return base::Ok();
  });
  if (!decoded) return decoded.error().Wrap("decode event");

  if (e.type == "error" || e.type == "response.failed") {
    // Classified by its code like the HTTP errors: a rate limit retries, a bad prompt not.
    return InBandError(e.error, "OpenAI Codex stream: " +
                                    (e.message.empty() ? std::string("request failed") : e.message))
        .ToError();
  }
  if (e.type == "response.refusal.delta" || e.type == "response.refusal.done") {
    // A refusal is the answer the user sees, and the turn waits for them.
    refused_ = true;
    std::string piece;
    if (e.type == "response.refusal.delta") {
      refusal_streamed_.insert(e.item_id);
      piece = std::move(e.delta);
    } else if (!refusal_streamed_.contains(e.item_id)) {
      piece = std::move(e.refusal);
    }
    if (piece.empty()) return true;
    text_ += piece;
    auto ev = Event(standard::kModelEventTextDelta);
    ev.data.text = std::move(piece);
    return yield(ev, std::nullopt);
  }
  if (e.type == "response.completed" || e.type == "response.incomplete") {
    completed_ = true;
    if (e.incomplete_reason == "max_output_tokens") stop_ = standard::kStopReasonMaxTokens;
    if (e.incomplete_reason == "content_filter") refused_ = true;
    if (!e.has_usage) return true;
    standard::Usage u;
    u.input_tokens = std::max<int64_t>(e.input_tokens - e.cached_tokens, 0);
    u.output_tokens = e.output_tokens;
    u.cache_read = e.cached_tokens;
    u.reasoning_tokens = e.reasoning_tokens;
    u.reported_cost = reported;
    standard::ResolveUsageCost(&u, nullptr, &Origin().model);
    usage_ = u;
    auto ev = Event(standard::kModelEventUsage);
    ev.data.usage = std::move(u);
    return yield(ev, std::nullopt);
  }
  if (e.type == "response.output_item.added" && e.item.type == "function_call") {
    standard::ToolCallEvent call;
    call.id = e.item.call_id.empty() ? e.item.id : e.item.call_id;
    call.name = e.item.name;
    call.arguments = e.item.arguments;
    call.index = static_cast<int>(e.output_index);
    calls_[e.item.id] = call;
    stop_ = standard::kStopReasonToolUse;
    auto ev = Event(standard::kModelEventToolCallStart);
    ev.data.tool_call = std::move(call);
    return yield(ev, std::nullopt);
  }
  if (e.type == "response.output_text.delta") {
    text_ += e.delta;
    auto ev = Event(standard::kModelEventTextDelta);
    ev.data.text = std::move(e.delta);
    return yield(ev, std::nullopt);
  }
  if (e.type == "response.reasoning_summary_text.delta" ||
      e.type == "response.reasoning_summary.delta") {
    reasoning_ += e.delta;
    auto ev = Event(standard::kModelEventReasoningDelta);
    ev.data.text = std::move(e.delta);
    return yield(ev, std::nullopt);
  }
  if (e.type == "response.function_call_arguments.delta") {
    auto [it, fresh] = calls_.try_emplace(e.item_id);
    if (fresh) {
      it->second.id = e.item_id;
      it->second.index = static_cast<int>(e.output_index);
    }
    it->second.arguments += e.delta;
    auto ev = Event(standard::kModelEventToolCallDelta);
    ev.data.tool_call =
        standard::ToolCallEvent{it->second.id, it->second.name, e.delta, it->second.index};
    return yield(ev, std::nullopt);
  }
  return true;
}

base::Result<bool> codexModelStream::consume(const standard::ModelEventYield& yield) {
  std::string buf(kInitialReadBytes, '\0');
  std::string line;
  std::string pending;
  bool has_pending = false;
  const auto on_line = [&](std::string_view l) -> base::Result<bool> {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) {
      has_pending = false;
      return dispatch(pending, yield);
    }
    if (l.starts_with("data:")) {
      if (has_pending) pending += '\n';
      pending += base::ascii::TrimSpace(l.substr(5));
      has_pending = true;
    }
    return true;
  };
  while (true) {
    auto n = Body().Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(transport::ErrEOF())) return n.error();
      break;
    }
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line += chunk;
        if (line.size() > transport::kMaxLineBytes) {
          return base::Error::New("codex: event line too long");
        }
        break;
      }
      line += chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (line.size() > transport::kMaxLineBytes)
        return base::Error::New("codex: event line too long");
      bool go = ORU_TRY(on_line(line));
      line.clear();
      if (!go) return false;
    }
  }
  if (!line.empty()) {
    bool go = ORU_TRY(on_line(line));
    if (!go) return false;
  }
  return dispatch(pending, yield);
}

standard::ModelEvent codexModelStream::Completion() const {
  standard::AssistantMessage msg;
  if (!reasoning_.empty()) msg.content.push_back(standard::NewReasoningContent(reasoning_, {}));
  if (!text_.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(text_)));
  std::vector<const standard::ToolCallEvent*> calls;
  for (const auto& [key, call] : calls_) calls.push_back(&call);
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto* a, const auto* b) { return a->index < b->index; });
  for (const auto* call : calls) {
    msg.content.push_back(standard::NewToolCallContent(
        call->id, call->name, base::RawJson::Unchecked(call->arguments), call->index));
  }
  msg.id = standard::MessageID("msg_" + Origin().request_id.String());
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = refused_ && calls.empty() ? standard::kStopReasonNeedsUser : stop_;
  msg.usage = usage_;
  auto e = Event(standard::kModelEventComplete);
  e.data.usage = usage_;
  e.data.stop_reason = msg.stop_reason;
  e.data.message = std::move(msg);
  return e;
}

void codexModelStream::Run(const standard::ModelEventYield& yield) {
  auto done = consume(yield);
  (void)Close();  // the body is done with; what it ended with is already known
  const auto fail = [&](const base::Error& err) { yield(Event(), err); };
  if (!done) {
    if (standard::AsStructured(done.error()) != nullptr) {
      fail(done.error());
    } else if (auto stalled = StreamStalledError(done.error())) {
      fail(stalled->ToError());
    } else if (done.error().Is(transport::ErrEOF()) ||
               transport::AsNetworkError(done.error()) != nullptr) {
      // The connection broke: the answer is cut short, whatever arrived so far.
      auto closed = StreamClosedError(done.error());
      closed.message = "stream closed before completion";
      fail(closed.ToError());
    } else {
      fail(done.error().Wrap("OpenAI Codex stream"));
    }
    return;
  }
  if (!*done) return;
  if (!completed_) {
    auto closed = StreamClosedError(std::nullopt);
    closed.message = "stream ended without a response.completed event (torn connection)";
    fail(closed.ToError());
    return;
  }
  yield(Completion(), std::nullopt);
}

base::Error codexHTTPError(transport::StreamingResponse& resp) {
  std::string text = ReadErrorBody(*resp.body, kCodexErrorBodyBytes);
  std::string trimmed(base::ascii::TrimSpace(text));
  if (trimmed.empty()) trimmed = std::string(StatusText(resp.status));
  return NormalizeHTTPError(resp.status,
                            fmt::format("OpenAI Codex returned HTTP {}: {}", resp.status, trimmed),
                            std::nullopt, {&resp.headers})
      .ToError();
}

}  // namespace

std::unique_ptr<codexClient> newResponsesClient(std::string base_url, std::string token,
                                                std::string account_id,
                                                std::map<std::string, std::string> headers,
                                                std::shared_ptr<base::HttpClient> http,
                                                base::Duration stream_idle) {
  while (base_url.ends_with('/')) base_url.pop_back();
  if (!account_id.empty()) {
    if (!base_url.ends_with("/codex/responses")) {
      base_url += base_url.ends_with("/codex") ? "/responses" : "/codex/responses";
    }
  } else if (!base_url.ends_with("/responses")) {
    base_url += "/responses";
  }
  std::unique_ptr<codexClient> c(new codexClient());
  c->endpoint = std::move(base_url);
  c->token = std::move(token);
  c->accountID = std::move(account_id);
  c->headers = std::move(headers);
  c->streamIdle = stream_idle;
  if (!http) {
    foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
    t.timeout = base::Duration::zero();
    t.header_timeout = stream_idle > base::Duration::zero() ? stream_idle : base::Duration::zero();
    http = std::make_shared<base::HttpClient>(t);
  }
  c->http = std::move(http);
  return c;
}

base::Result<OJson> buildCodexRequest(const standard::ModelRequest& request) {
  std::string instructions;
  const auto append_instruction = [&](const std::string& text) {
    if (text.empty()) return;
    if (!instructions.empty()) instructions += '\n';
    instructions += text;
  };
  for (const standard::Content& c : request.system) {
    if (c.text) append_instruction(c.text->text);
  }

  OJson input = OJson::array();
  for (const standard::Message& m : request.messages) {
    if (m.role == standard::kRoleSystem) {
      for (const standard::Content& c : m.content) {
        if (c.text) append_instruction(c.text->text);
      }
    } else if (m.role == standard::kRoleTool) {
      for (const standard::Content& c : m.content) {
        if (!c.tool_result) continue;
        std::string output;
        for (const standard::Content& inner : c.tool_result->content) {
          if (inner.text) output += inner.text->text;
        }
        // The service requires "output", also when the tool printed nothing.
        input.push_back(OJson{{"type", "function_call_output"},
                              {"call_id", c.tool_result->tool_call_id},
                              {"output", std::move(output)}});
      }
    } else if (m.role == standard::kRoleUser || m.role == standard::kRoleAssistant) {
      const char* part_type = m.role == standard::kRoleUser ? "input_text" : "output_text";
      OJson parts = OJson::array();
      std::vector<OJson> calls;
      for (const standard::Content& c : m.content) {
        if (c.text) parts.push_back(OJson{{"type", part_type}, {"text", c.text->text}});
        if (c.tool_call) {
          calls.push_back(OJson{{"type", "function_call"},
                                {"call_id", c.tool_call->id},
                                {"name", c.tool_call->name},
                                {"arguments", ArgumentsText(*c.tool_call)}});
        }
      }
      if (!parts.empty()) {
        input.push_back(OJson{{"role", m.role.String()}, {"content", std::move(parts)}});
      }
      for (OJson& call : calls) input.push_back(std::move(call));
    }
  }

  OJson tools = OJson::array();
  for (const standard::ToolDefinition& t : request.tools) {
    OJson tool = {{"type", "function"}, {"name", t.name}};
    if (!t.description.empty()) tool["description"] = t.description;
    tool["parameters"] = ORU_TRY(ToolParameters(t));
    tool["strict"] = false;
    tools.push_back(std::move(tool));
  }

  OJson tool_choice;
  const std::string& mode = request.tool_choice.mode.String();
  if (mode == "none" || mode == "required") {
    tool_choice = mode;
  } else if (mode == "specific") {
    tool_choice = OJson{{"type", "function"}, {"name", request.tool_choice.name}};
  } else {
    tool_choice = "auto";
  }

  OJson body = {{"model", request.model.ref.model_id.String()}};
  if (!instructions.empty()) body["instructions"] = std::move(instructions);
  body["input"] = std::move(input);
  if (!tools.empty()) body["tools"] = std::move(tools);
  body["tool_choice"] = std::move(tool_choice);
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  if (!request.reasoning_effort.Empty()) {
    OJson reasoning = OJson::object();
    const std::string& effort = request.reasoning_effort.String();
    reasoning["effort"] = effort == "off" ? "none" : effort;
    reasoning["summary"] = "auto";
    body["reasoning"] = std::move(reasoning);
  }
  body["include"] = OJson::array({"reasoning.encrypted_content"});
  body["stream"] = true;
  body["store"] = false;
  body["parallel_tool_calls"] = true;
  return body;
}

base::Result<std::unique_ptr<standard::ModelStream>> codexClient::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) const {
  OJson body = ORU_TRY(buildCodexRequest(request));
  base::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.body = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  if (auto u = base::Url::Parse(endpoint); !u)
    return base::Errorf("create Codex request: {}", u.error());
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  req.headers.Set("Authorization", "Bearer " + token);
  if (!accountID.empty()) {
    req.headers.Set("chatgpt-account-id", accountID);
    req.headers.Set("originator", "oru");
    req.headers.Set("User-Agent", "oru");
    req.headers.Set("OpenAI-Beta", "responses=experimental");
  }
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!base::ValidHttpToken(name) || !base::ValidHttpHeaderValue(value)) {
      return base::Errorf("create Codex request: {}",
                          base::Error::New(fmt::format("invalid header {:?}", name)));
    }
  }

  auto resp = transport::OpenStream(ctx, http, std::move(req));
  if (!resp) return RequestFailedError("OpenAI Codex request failed", resp.error()).ToError();
  if (resp->status < 200 || resp->status > 299) return codexHTTPError(*resp);
  return std::unique_ptr<standard::ModelStream>(std::make_unique<codexModelStream>(
      WatchBody(std::move(resp->body), streamIdle), StreamOrigin::Of(request)));
}

}  // namespace oru::model::provider::openai
