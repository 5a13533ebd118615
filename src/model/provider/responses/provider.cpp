#include "model/provider/responses/provider.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/version.h"
#include "foundation/log/base_logger.h"
#include "model/provider/costparse/costparse.h"
#include "model/provider/errors.h"
#include "model/provider/gateway.h"
#include "model/provider/openai/apiclient/apiclient.h"
#include "model/provider/responses/convert.h"
#include "model/provider/stream.h"
#include "model/provider/transform/tool_text.h"

namespace oru::model::provider::responses {

namespace {

using Json = nlohmann::json;
namespace apiclient = openai::apiclient;

constexpr base::Duration kDefaultIdle = std::chrono::seconds(120);

// --- event decoding ---------------------------------------------------------------------------

struct Item {
  std::string type, id, call_id, name, arguments, encrypted_content;
};

struct Frame {
  std::string type;
  std::string delta;
  std::string item_id;
  int64_t output_index = 0;
  std::string arguments;
  std::string message;
  std::string refusal;
  Json error;  // of "response"; or the event itself for "error"
  Item item;
  // Of "response".
  std::string incomplete_reason;
  std::string error_message;
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  int64_t cached_tokens = 0, cache_write_tokens = 0, reasoning_tokens = 0;
};

using Reader = MemberReader;

base::Result<void> ReadFrame(const Json& v, bool fold, Frame* f) {
  if (!v.is_object()) return Reader::Mismatch("event", "an object");
  Reader r{fold};
  ORU_TRY(r.Str(v, "type", &f->type));
  ORU_TRY(r.Str(v, "delta", &f->delta));
  ORU_TRY(r.Str(v, "item_id", &f->item_id));
  ORU_TRY(r.Int(v, "output_index", &f->output_index));
  ORU_TRY(r.Str(v, "arguments", &f->arguments));
  ORU_TRY(r.Str(v, "message", &f->message));
  ORU_TRY(r.Str(v, "refusal", &f->refusal));
  if (f->type == "error") f->error = v;
  if (const Json* item = ORU_TRY(r.Obj(v, "item"))) {
    ORU_TRY(r.Str(*item, "type", &f->item.type));
    ORU_TRY(r.Str(*item, "id", &f->item.id));
    ORU_TRY(r.Str(*item, "call_id", &f->item.call_id));
    ORU_TRY(r.Str(*item, "name", &f->item.name));
    ORU_TRY(r.Str(*item, "arguments", &f->item.arguments));
    ORU_TRY(r.Str(*item, "encrypted_content", &f->item.encrypted_content));
  }
  if (const Json* resp = ORU_TRY(r.Obj(v, "response"))) {
    if (const Json* d = ORU_TRY(r.Obj(*resp, "incomplete_details"))) {
      ORU_TRY(r.Str(*d, "reason", &f->incomplete_reason));
    }
    if (const Json* e = ORU_TRY(r.Obj(*resp, "error"))) {
      ORU_TRY(r.Str(*e, "message", &f->error_message));
      f->error = *e;
    }
    if (const Json* u = ORU_TRY(r.Obj(*resp, "usage"))) {
      ORU_TRY(r.Int(*u, "input_tokens", &f->input_tokens));
      ORU_TRY(r.Int(*u, "output_tokens", &f->output_tokens));
      ORU_TRY(r.Int(*u, "total_tokens", &f->total_tokens));
      if (const Json* d = ORU_TRY(r.Obj(*u, "input_tokens_details"))) {
        ORU_TRY(r.Int(*d, "cached_tokens", &f->cached_tokens));
        ORU_TRY(r.Int(*d, "cache_write_tokens", &f->cache_write_tokens));
      }
      if (const Json* d = ORU_TRY(r.Obj(*u, "output_tokens_details"))) {
        ORU_TRY(r.Int(*d, "reasoning_tokens", &f->reasoning_tokens));
      }
    }
  }
  return base::Ok();
}

base::Error streamError(const base::Error& err) {
  if (const apiclient::APIError* api = apiclient::AsAPIError(err)) {
    return NormalizeHTTPError(api->status, api->Error(), err, {&api->headers}).ToError();
  }
  if (auto stalled = StreamStalledError(err)) return stalled->ToError();
  if (err.Is(transport::ErrEOF()) || err.Is(base::ErrCanceled()) ||
      err.Is(base::ErrDeadlineExceeded())) {
    auto closed = StreamClosedError(err);
    closed.message = "stream closed before completion";
    return closed.ToError();
  }
  if (transport::AsNetworkError(err) != nullptr) {
    auto closed = StreamClosedError(err);
    closed.message = "stream transport failed before completion: " + err.Message();
    return closed.ToError();
  }
  return err.Wrap("responses stream error");
}

// --- the stream -------------------------------------------------------------------------------

struct callState {
  standard::ToolCallEvent event;
  bool ended = false;
};

class responsesModelStream final : public ModelStreamBase {
 public:
  responsesModelStream(base::Result<transport::StreamingResponse> opened, StreamOrigin origin,
                       std::optional<standard::ModelCostRates> cost_rates)
      : ModelStreamBase(std::move(origin), opened ? std::move(opened->body) : nullptr,
                        opened ? std::nullopt : std::optional(opened.error())),
        costRates(std::move(cost_rates)) {}

  // The usage of a completion, and the reported cost found so far (read once per stream).
  std::pair<std::optional<standard::Usage>, std::optional<standard::Cost>> usageFor(
      const Json& raw, std::optional<standard::Cost> reported, const Frame& response) const;

 private:
  void Run(const standard::ModelEventYield& yield) override;
  base::Error OpenError(const base::Error& err) const override { return streamError(err); }

  std::optional<standard::ModelCostRates> costRates;
};

std::pair<std::optional<standard::Usage>, std::optional<standard::Cost>>
responsesModelStream::usageFor(const Json& raw, std::optional<standard::Cost> reported,
                               const Frame& f) const {
  if (f.input_tokens == 0 && f.output_tokens == 0 && f.total_tokens == 0) {
    return {std::nullopt, reported};
  }
  standard::Usage u;
  u.input_tokens = std::max<int64_t>(f.input_tokens - f.cached_tokens, 0);
  u.output_tokens = f.output_tokens;
  u.cache_read = f.cached_tokens;
  u.cache_write = f.cache_write_tokens;
  u.reasoning_tokens = f.reasoning_tokens;
  if (!reported) reported = costparse::FromUsagePayloadValue(raw);
  u.reported_cost = reported;
  standard::ResolveUsageCost(&u, costRates ? &*costRates : nullptr, &Origin().model);
  return {u, reported};
}

void responsesModelStream::Run(const standard::ModelEventYield& yield) {
  const auto fail = [&](const base::Error& err) { yield(Event(), err); };
  SseEvents events(Body());

  std::string text;
  std::string reasoning;
  std::map<std::string, callState> calls;
  std::vector<std::string> call_order;
  std::set<std::string> logged;
  std::optional<standard::Usage> usage;
  standard::StopReason stop = standard::kStopReasonEndTurn;
  bool completed = false;
  std::optional<standard::Cost> reported;
  std::string reasoning_id, reasoning_encrypted;
  bool reasoning_item = false;
  bool refused = false;
  std::set<std::string> refusal_streamed;  // items whose refusal came in deltas

  const auto find_or_create = [&](const std::string& key, const std::string& call_id,
                                  int64_t output_index) -> callState& {
    auto [it, fresh] = calls.try_emplace(key);
    if (fresh) {
      it->second.event.id = call_id.empty() ? key : call_id;
      it->second.event.index = static_cast<int>(output_index);
      call_order.push_back(key);
    }
    return it->second;
  };
  const auto unrecognized = [&](std::string_view kind, const std::string& type) {
    if (!logged.insert(std::string(kind) + "/" + type).second) return;
    foundation::log::Default().Warn(
        "responses: unrecognized stream frame",
        foundation::log::String("request_id", Origin().request_id.String()),
        foundation::log::String("kind", std::string(kind)), foundation::log::String("type", type));
  };
  const auto tool_event = [&](const standard::ModelEventType& type, standard::ToolCallEvent call) {
    auto e = Event(type);
    e.data.tool_call = std::move(call);
    return yield(e, std::nullopt);
  };

  while (true) {
    auto next = events.Next();
    if (!next) {
      fail(streamError(next.error()));
      return;
    }
    if (!*next) break;
    std::string_view data = apiclient::TrimSpace((*next)->data);
    if (data.empty()) continue;

    Frame f;
    std::optional<standard::StructuredError> in_band;
    std::optional<std::pair<std::optional<standard::Usage>, std::optional<standard::Cost>>>
        done_usage;
    auto decoded = DecodeExternalJSON(data, [&](const Json& v, bool fold) -> base::Result<void> {
      f = Frame{};
      done_usage.reset();
      if (const Json* e = v.is_object() ? FindMember(v, "error", false) : nullptr;
          e != nullptr && !e->is_null()) {
        in_band = InBandError(*e, "received error while streaming: " +
                                      e->dump(-1, ' ', false, Json::error_handler_t::replace));
        return base::Ok();
      }
      ORU_TRY(ReadFrame(v, fold, &f));
      if (f.type.empty()) f.type = (*next)->event;
      if (f.type == "response.completed" || f.type == "response.incomplete") {
        done_usage = usageFor(v, reported, f);
      }
      return base::Ok();
    });
    if (!decoded) {
      fail(streamError(decoded.error()));
      return;
    }
    if (in_band) {
      fail(in_band->ToError());
      return;
    }

    const std::string& type = f.type;
    if (type == "response.created" || type == "response.in_progress" || type == "response.queued" ||
        type == "response.output_text.done" || type == "response.content_part.added" ||
        type == "response.content_part.done" || type == "response.reasoning_text.done" ||
        type == "response.reasoning_summary_part.added" ||
        type == "response.reasoning_summary_part.done" ||
        type == "response.reasoning_summary_text.done") {
      continue;
    }
    if (type == "response.output_text.delta") {
      if (f.delta.empty()) continue;
      text += f.delta;
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(f.delta);
      if (!yield(e, std::nullopt)) return;
    } else if (type == "response.refusal.delta" || type == "response.refusal.done") {
      // A refusal is the answer the user sees, and the turn waits for them. The done event
      // repeats the deltas; it carries the text only when none came.
      refused = true;
      std::string piece;
      if (type == "response.refusal.delta") {
        refusal_streamed.insert(f.item_id);
        piece = std::move(f.delta);
      } else if (!refusal_streamed.contains(f.item_id)) {
        piece = std::move(f.refusal);
      }
      if (piece.empty()) continue;
      text += piece;
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(piece);
      if (!yield(e, std::nullopt)) return;
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta" ||
               type == "response.reasoning_summary.delta") {
      if (f.delta.empty()) continue;
      reasoning += f.delta;
      auto e = Event(standard::kModelEventReasoningDelta);
      e.data.text = std::move(f.delta);
      if (!yield(e, std::nullopt)) return;
    } else if (type == "response.output_item.added") {
      if (f.item.type == "function_call") {
        callState& call = find_or_create(f.item.id.empty() ? f.item.call_id : f.item.id,
                                         f.item.call_id, f.output_index);
        if (!f.item.call_id.empty()) call.event.id = f.item.call_id;
        call.event.name = f.item.name;
        if (!tool_event(standard::kModelEventToolCallStart, call.event)) return;
      } else if (f.item.type != "message" && f.item.type != "reasoning") {
        unrecognized("output_item", f.item.type);
      }
    } else if (type == "response.function_call_arguments.delta") {
      if (f.delta.empty()) continue;
      callState& call = find_or_create(f.item_id, "", f.output_index);
      call.event.arguments += f.delta;
      if (!tool_event(standard::kModelEventToolCallDelta,
                      {call.event.id, call.event.name, f.delta, call.event.index})) {
        return;
      }
    } else if (type == "response.function_call_arguments.done") {
      callState& call = find_or_create(f.item_id, "", f.output_index);
      if (!f.arguments.empty()) call.event.arguments = f.arguments;
      if (!call.ended) {
        call.ended = true;
        if (!tool_event(standard::kModelEventToolCallEnd, call.event)) return;
      }
    } else if (type == "response.output_item.done") {
      if (f.item.type == "reasoning") {
        if (!f.item.encrypted_content.empty()) {
          reasoning_item = true;
          reasoning_id = f.item.id;
          reasoning_encrypted = f.item.encrypted_content;
        }
      } else if (f.item.type == "function_call") {
        callState& call = find_or_create(f.item.id.empty() ? f.item.call_id : f.item.id,
                                         f.item.call_id, f.output_index);
        if (!f.item.call_id.empty()) call.event.id = f.item.call_id;
        if (!f.item.name.empty()) call.event.name = f.item.name;
        if (!f.item.arguments.empty()) call.event.arguments = f.item.arguments;
        if (!call.ended) {
          call.ended = true;
          if (!tool_event(standard::kModelEventToolCallEnd, call.event)) return;
        }
      } else if (f.item.type != "message") {
        unrecognized("output_item", f.item.type);
      }
    } else if (type == "response.completed" || type == "response.incomplete") {
      if (f.incomplete_reason == "max_output_tokens") stop = standard::kStopReasonMaxTokens;
      if (f.incomplete_reason == "content_filter") refused = true;
      completed = true;
      auto [u, cost] = *done_usage;
      reported = cost;
      if (u) {
        usage = u;
        auto e = Event(standard::kModelEventUsage);
        e.data.usage = std::move(u);
        if (!yield(e, std::nullopt)) return;
      }
    } else if (type == "response.failed") {
      // Classified by its code like the HTTP errors: a rate limit retries, a bad prompt not.
      fail(InBandError(f.error,
                       f.error_message.empty() ? "responses stream failed" : f.error_message)
               .ToError());
      return;
    } else if (type == "error") {
      fail(
          InBandError(f.error, f.message.empty() ? "responses stream error" : f.message).ToError());
      return;
    } else {
      unrecognized("event", type);
    }
  }

  // Without its final event the answer may be cut short: it is never taken for a whole one.
  if (!completed) {
    auto closed_err = StreamClosedError(std::nullopt);
    closed_err.message = "stream ended without a response.completed event (torn connection)";
    fail(closed_err.ToError());
    return;
  }

  standard::AssistantMessage msg;
  if (!reasoning.empty() || reasoning_item) {
    base::RawJson state;
    if (reasoning_item) {
      state = base::RawJson::FromJson(Json{{"provider", Origin().model.ref.provider_id.String()},
                                           {"id", reasoning_id},
                                           {"encrypted_content", reasoning_encrypted}});
    }
    msg.content.push_back(standard::NewReasoningContent(reasoning, std::move(state)));
  }
  if (!text.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(text)));
  std::vector<const callState*> ordered;
  for (const std::string& key : call_order) ordered.push_back(&calls.at(key));
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->event.index < b->event.index; });
  for (const callState* c : ordered) {
    msg.content.push_back(standard::NewToolCallContent(
        c->event.id, c->event.name, base::RawJson::Unchecked(c->event.arguments), c->event.index));
  }
  msg.id = standard::MessageID(fmt::format("msg_{}", Origin().request_id.String()));
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = !ordered.empty() ? standard::kStopReasonToolUse
                    : refused        ? standard::kStopReasonNeedsUser
                                     : stop;
  msg.usage = usage;
  transform::AdaptModelCompletion(&msg, Origin().model);
  auto e = Event(standard::kModelEventComplete);
  e.data.stop_reason = msg.stop_reason;
  e.data.usage = usage;
  e.data.message = std::move(msg);
  yield(e, std::nullopt);
}

}  // namespace

Provider::~Provider() = default;

std::unique_ptr<Provider> NewProvider(standard::ProviderID id, std::string name,
                                      std::string api_key, std::string base_url,
                                      std::map<std::string, std::string> headers,
                                      base::Duration timeout) {
  std::unique_ptr<Provider> p(new Provider());
  apiclient::ClientOptions o;
  o.base_url = base_url;
  o.api_key = std::move(api_key);
  o.headers = std::move(headers);
  o.stream_idle = timeout == base::Duration::zero() ? kDefaultIdle : timeout;
  p->client = std::make_shared<apiclient::Client>(std::move(o));
  p->gateway = IsOpenCodeGateway(id.String(), base_url);
  p->endpoint = standard::SanitizeEndpoint(base_url);
  p->id = std::move(id);
  p->name = std::move(name);
  return p;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  auto converted = ConvertRequest(request);
  if (!converted) return base::Errorf("failed to convert responses request: {}", converted.error());
  Json body = std::move(*converted);
  body["stream"] = true;

  base::HttpHeaders extra;
  if (gateway) {
    extra.Set("x-opencode-client", std::string("oru-") + base::kVersion);
    for (const std::string* v :
         {&request.session_id.String(), &request.turn_id.String(), &request.request_id.String()}) {
      if (!v->empty()) {
        extra.Set("x-opencode-session", *v);
        break;
      }
    }
  }
  auto opened = client->PostStream(
      ctx, "responses", body.dump(-1, ' ', false, Json::error_handler_t::replace), extra);
  std::optional<standard::ModelCostRates> rates;
  if (const standard::ModelCostRates* r = request.model.ModeCostRates()) rates = *r;
  return std::unique_ptr<standard::ModelStream>(std::make_unique<responsesModelStream>(
      std::move(opened), StreamOrigin::Of(request), std::move(rates)));
}

}  // namespace oru::model::provider::responses
