#include "model/provider/openai/provider.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/version.h"
#include "foundation/log/base_logger.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/costparse/costparse.h"
#include "model/provider/errors.h"
#include "model/provider/gateway.h"
#include "model/provider/openai/apiclient/apiclient.h"
#include "model/provider/openai/codex.h"
#include "model/provider/openai/convert.h"
#include "model/provider/platform/platform.h"
#include "model/provider/stream.h"
#include "model/provider/transform/tool_index.h"
#include "model/provider/transform/tool_text.h"

namespace oru::model::provider::openai {

namespace {

using Json = nlohmann::json;

constexpr base::Duration kDefaultIdle = std::chrono::seconds(120);
constexpr long long kErrorTextBytes = 4096;
constexpr size_t kModelsBodyBytes = 16u << 20;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// --- chunk decoding ---------------------------------------------------------------------------

struct ToolFragment {
  std::optional<int64_t> index;
  std::string id;
  std::string name;
  std::string arguments;
};

struct Chunk {
  bool has_usage = false;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t reasoning_tokens = 0;
  bool has_choice = false;
  std::string finish_reason;
  std::string content;
  std::string refusal;
  std::string reasoning;
  std::vector<ToolFragment> tool_calls;
};

using Reader = MemberReader;

base::Result<void> ReadChunk(const Json& v, bool fold, Chunk* c) {
  if (!v.is_object()) return Reader::Mismatch("chunk", "an object");
  Reader r{fold};
  if (const Json* usage = ORU_TRY(r.Obj(v, "usage"))) {
    c->has_usage = true;
    ORU_TRY(r.Int(*usage, "prompt_tokens", &c->prompt_tokens));
    ORU_TRY(r.Int(*usage, "completion_tokens", &c->completion_tokens));
    ORU_TRY(r.Int(*usage, "total_tokens", &c->total_tokens));
    if (const Json* d = ORU_TRY(r.Obj(*usage, "prompt_tokens_details"))) {
      ORU_TRY(r.Int(*d, "cached_tokens", &c->cached_tokens));
    }
    if (const Json* d = ORU_TRY(r.Obj(*usage, "completion_tokens_details"))) {
      ORU_TRY(r.Int(*d, "reasoning_tokens", &c->reasoning_tokens));
    }
  }
  const Json* choices = r.Get(v, "choices");
  if (choices == nullptr) return base::Ok();
  if (!choices->is_array()) return Reader::Mismatch("choices", "an array");
  if (choices->empty()) return base::Ok();
  const Json& choice = (*choices)[0];
  c->has_choice = true;
  if (choice.is_null()) return base::Ok();
  if (!choice.is_object()) return Reader::Mismatch("choices", "a list of objects");
  ORU_TRY(r.Str(choice, "finish_reason", &c->finish_reason));
  const Json* delta = ORU_TRY(r.Obj(choice, "delta"));
  if (delta == nullptr) return base::Ok();
  ORU_TRY(r.Str(*delta, "content", &c->content));
  ORU_TRY(r.Str(*delta, "refusal", &c->refusal));
  c->reasoning = r.Extra(*delta, "reasoning_content");
  if (c->reasoning.empty()) c->reasoning = r.Extra(*delta, "reasoning");
  if (const Json* calls = r.Get(*delta, "tool_calls")) {
    if (!calls->is_array()) return Reader::Mismatch("tool_calls", "an array");
    for (const Json& call : *calls) {
      ToolFragment f;
      if (!call.is_null()) {
        if (!call.is_object()) return Reader::Mismatch("tool_calls", "a list of objects");
        ORU_TRY(r.OptInt(call, "index", &f.index));
        ORU_TRY(r.Str(call, "id", &f.id));
        if (const Json* fn = ORU_TRY(r.Obj(call, "function"))) {
          ORU_TRY(r.Str(*fn, "name", &f.name));
          ORU_TRY(r.Str(*fn, "arguments", &f.arguments));
        }
      }
      c->tool_calls.push_back(std::move(f));
    }
  }
  return base::Ok();
}

// --- errors -----------------------------------------------------------------------------------

base::Error streamError(const base::Error& err) {
  if (const apiclient::APIError* api = apiclient::AsAPIError(err)) {
    std::string text(apiclient::TrimSpace(api->body));
    if (text.empty()) text = std::string(StatusText(api->status));
    text = foundation::textutil::Truncate(text, kErrorTextBytes);
    return NormalizeHTTPError(api->status,
                              fmt::format("provider returned HTTP {}: {}", api->status, text), err,
                              {&api->headers})
        .ToError();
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
  return err.Wrap("openai stream error");
}

// --- the stream -------------------------------------------------------------------------------

class openaiModelStream final : public ModelStreamBase {
 public:
  openaiModelStream(base::Result<transport::StreamingResponse> opened, StreamOrigin origin,
                    std::optional<standard::ModelCostRates> cost_rates)
      : ModelStreamBase(std::move(origin), opened ? std::move(opened->body) : nullptr,
                        opened ? std::nullopt : std::optional(opened.error())),
        costRates(std::move(cost_rates)) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  base::Error OpenError(const base::Error& err) const override { return streamError(err); }

  std::optional<standard::ModelCostRates> costRates;
};

void openaiModelStream::Run(const standard::ModelEventYield& yield) {
  const auto fail = [&](const base::Error& err) { yield(Event(), streamError(err)); };
  SseEvents events(Body());

  std::string text;
  std::string reasoning;
  std::map<int64_t, standard::ToolCallEvent> calls;
  transform::ToolCallIndexer indexer;
  standard::StopReason stop = standard::kStopReasonEndTurn;
  bool finished = false;
  bool refused = false;
  std::optional<standard::Usage> usage;
  std::optional<standard::Cost> reported;

  while (true) {
    auto next = events.Next();
    if (!next) {
      fail(next.error());
      return;
    }
    if (!*next) break;
    std::string_view data = apiclient::TrimSpace((*next)->data);
    if (data.starts_with("[DONE]")) break;

    Chunk c;
    std::optional<standard::StructuredError> in_band;
    std::optional<standard::Cost> found;
    auto decoded = DecodeExternalJSON(data, [&](const Json& v, bool fold) -> base::Result<void> {
      c = Chunk{};
      in_band.reset();
      if (const Json* e = v.is_object() ? FindMember(v, "error", false) : nullptr;
          e != nullptr && !e->is_null()) {
        // The service gave up after answering 200: classified like its HTTP errors.
        in_band = InBandError(*e, "received error while streaming: " + Dump(*e));
        return base::Ok();
      }
      ORU_TRY(ReadChunk(v, fold, &c));
      // Read for a reported cost only until one has been found.
      if (c.has_usage && c.total_tokens > 0 && !reported) {
        found = costparse::FromUsagePayloadValue(v);
      }
      return base::Ok();
    });
    if (!decoded) {
      fail(decoded.error());
      return;
    }
    if (in_band) {
      yield(Event(), in_band->ToError());
      return;
    }
    if (c.finish_reason == "error") {
      yield(
          Event(),
          InBandError(Json(), "received error while streaming: finish_reason \"error\"").ToError());
      return;
    }

    if (c.has_usage && c.total_tokens > 0) {
      if (!reported) reported = found;
      standard::Usage u;
      int64_t input = c.prompt_tokens - c.cached_tokens;
      u.input_tokens = input < 1 ? 0 : input;
      u.output_tokens = c.completion_tokens;
      u.cache_read = c.cached_tokens;
      if (c.reasoning_tokens > 0) u.reasoning_tokens = c.reasoning_tokens;
      u.reported_cost = reported;
      standard::ResolveUsageCost(&u, costRates ? &*costRates : nullptr, &Origin().model);
      usage = u;
      auto e = Event(standard::kModelEventUsage);
      e.data.usage = std::move(u);
      if (!yield(e, std::nullopt)) return;
    }
    if (!c.has_choice) continue;

    if (!c.finish_reason.empty()) {
      finished = true;
      if (c.finish_reason == "stop") {
        stop = standard::StopReason("stop");
      } else if (c.finish_reason == "length") {
        stop = standard::kStopReasonMaxTokens;
      } else if (c.finish_reason == "tool_calls") {
        stop = standard::kStopReasonToolUse;
      } else if (c.finish_reason == "content_filter") {
        refused = true;  // the service's filter withheld the answer
      } else {
        stop = standard::kStopReasonEndTurn;
        foundation::log::Default().Warn(
            "openai: unrecognized finish reason",
            foundation::log::String("request_id", Origin().request_id.String()),
            foundation::log::String("finish_reason", c.finish_reason));
      }
    }
    if (!c.reasoning.empty()) {
      reasoning += c.reasoning;
      std::string stripped = transform::StripControlTokens(c.reasoning);
      if (!stripped.empty()) {
        auto e = Event(standard::kModelEventReasoningDelta);
        e.data.text = std::move(stripped);
        if (!yield(e, std::nullopt)) return;
      }
    }
    // A refusal is the answer the user sees, and the turn waits for them.
    if (!c.refusal.empty()) refused = true;
    for (const std::string* piece : {&c.content, &c.refusal}) {
      if (piece->empty()) continue;
      text += *piece;
      std::string stripped = transform::StripControlTokens(*piece);
      if (!stripped.empty()) {
        auto e = Event(standard::kModelEventTextDelta);
        e.data.text = std::move(stripped);
        if (!yield(e, std::nullopt)) return;
      }
    }
    for (ToolFragment& f : c.tool_calls) {
      const int64_t index = indexer.IndexOf(f.index, f.id);
      auto [it, fresh] = calls.try_emplace(index);
      standard::ToolCallEvent& call = it->second;
      if (fresh) call.index = static_cast<int>(index);
      if (!f.id.empty()) call.id = f.id;
      if (!f.name.empty()) call.name = f.name;
      call.arguments += f.arguments;
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call =
          standard::ToolCallEvent{call.id, call.name, std::move(f.arguments), call.index};
      if (!yield(e, std::nullopt)) return;
    }
  }

  // Without its finish reason the answer may be cut short: it is never taken for a whole one.
  if (!finished) {
    auto closed_err = StreamClosedError(std::nullopt);
    closed_err.message = "stream ended without a finish_reason chunk (torn connection)";
    yield(Event(), closed_err.ToError());
    return;
  }

  standard::AssistantMessage msg;
  std::string clean_reasoning = transform::StripControlTokens(reasoning);
  std::string clean_text = transform::StripControlTokens(text);
  if (!clean_reasoning.empty()) {
    msg.content.push_back(standard::NewReasoningContent(std::move(clean_reasoning), {}));
  }
  if (!clean_text.empty()) {
    msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(clean_text)));
  }
  for (auto& [index, call] : calls) {
    msg.content.push_back(standard::NewToolCallContent(
        call.id, call.name, base::RawJson::Unchecked(call.arguments), call.index));
  }
  msg.id = standard::MessageID("msg_" + Origin().request_id.String());
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = refused ? standard::kStopReasonNeedsUser : stop;
  msg.usage = usage;
  transform::AdaptModelCompletion(&msg, Origin().model);
  auto e = Event(standard::kModelEventComplete);
  e.data.stop_reason = msg.stop_reason;
  e.data.usage = usage;
  e.data.message = std::move(msg);
  yield(e, std::nullopt);
}

// --- the fixed model list ---------------------------------------------------------------------

standard::Model FixedModel(const char* id, const char* display, double in, double out,
                           double cache_read) {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID("openai");
  m.ref.model_id = standard::ModelID(id);
  m.protocol_id = standard::ProtocolID("openai-chat-completions");
  m.display_name = display;
  m.context_window = 128000;
  m.max_output = 16384;
  auto& c = m.capabilities;
  c.streaming = c.tools = c.parallel_tools = c.tool_choice = c.structured_output = true;
  c.system_prompt = c.prompt_caching = c.usage_streaming = c.image_input = true;
  standard::ModelCostRates rates;
  rates.input_cost_per_million_tokens = in;
  rates.output_cost_per_million_tokens = out;
  rates.cache_read_cost_per_million = cache_read;
  m.cost_rates = rates;
  return m;
}

}  // namespace

Provider::~Provider() = default;

std::unique_ptr<Provider> NewProvider(ProviderOptions options) {
  std::unique_ptr<Provider> p(new Provider());
  base::Duration idle =
      options.stream_idle == base::Duration::zero() ? kDefaultIdle : options.stream_idle;
  if (!options.account_id.empty() || options.account_backend) {
    p->codex = newResponsesClient(options.endpoint, options.api_key, options.account_id,
                                  options.headers, nullptr, idle);
  }
  apiclient::ClientOptions co;
  co.base_url = options.endpoint;
  co.api_key = options.api_key;
  co.credential_header = options.credential_header;
  co.bearer_prefix = options.bearer_prefix;
  co.headers = options.headers;
  co.stream_idle = idle;
  p->client = std::make_shared<apiclient::Client>(std::move(co));
  p->id = std::move(options.id);
  p->name = std::move(options.name);
  p->endpoint = std::move(options.endpoint);
  p->apiKey = std::move(options.api_key);
  p->headers = std::move(options.headers);
  return p;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  if (codex) return codex->Stream(ctx, request);
  const standard::ModelCompat compat = compatInForce(request.model);

  base::HttpHeaders extra;
  const std::string& pid = id.String();
  if (IsOpenCodeGateway(pid, endpoint)) {
    extra.Set("x-opencode-client", std::string("oru-") + base::kVersion);
    for (const std::string* v :
         {&request.session_id.String(), &request.turn_id.String(), &request.request_id.String()}) {
      if (!v->empty()) {
        extra.Set("x-opencode-session", *v);
        break;
      }
    }
  } else {
    for (const platform::Patch& patch : platform::HeadersFor(pid, endpoint)) {
      extra.Set(patch.path, patch.Text());
    }
  }
  if (std::string header = platform::SessionHeaderFor(pid, endpoint); !header.empty()) {
    const std::string& session =
        request.session_id.Empty() ? request.turn_id.String() : request.session_id.String();
    if (!session.empty()) extra.Set(header, session);
  }
  auto body = WriteRequestBody(request, [&](Json& members) {
    for (const platform::Patch& patch :
         platform::ThinkingPatches(request.reasoning_effort.String(), request.model, compat)) {
      patch.Apply(&members);
    }
    members["stream"] = true;
  });
  if (!body) return base::Errorf("failed to convert openai request: {}", body.error());

  auto opened = client->PostStream(ctx, "chat/completions", std::move(*body), extra);
  std::optional<standard::ModelCostRates> rates;
  if (const standard::ModelCostRates* r = request.model.ModeCostRates()) rates = *r;
  return std::unique_ptr<standard::ModelStream>(std::make_unique<openaiModelStream>(
      std::move(opened), StreamOrigin::Of(request), std::move(rates)));
}

base::Result<std::vector<standard::Model>> Provider::Models(const base::Context& ctx) {
  if (id.String() == "openai") {
    return std::vector<standard::Model>{FixedModel("gpt-4o", "GPT-4o", 2.5, 10, 1.25),
                                        FixedModel("gpt-4o-mini", "GPT-4o Mini", 0.15, 0.6, 0.075)};
  }
  if (!client) return base::Error::New("client is nil");
  const auto fail = [&](const base::Error& err) {
    return base::Errorf("list models for {}: {}", id.String(), err);
  };
  auto resp = client->Do(ctx, "GET", "models", "", "", {}, kModelsBodyBytes);
  if (!resp) return fail(resp.error());
  std::vector<standard::Model> models;
  auto decoded =
      DecodeExternalJSON(resp->body, [&](const Json& v, bool fold) -> base::Result<void> {
        models.clear();
        if (!v.is_object()) return Reader::Mismatch("page", "an object");
        const Json* data = FindMember(v, "data", fold);
        if (data == nullptr || data->is_null()) return base::Ok();
        if (!data->is_array()) return Reader::Mismatch("data", "an array");
        for (const Json& item : *data) {
          std::string model_id;
          if (!item.is_null()) {
            if (!item.is_object()) return Reader::Mismatch("data", "a list of objects");
            ORU_TRY(Reader{fold}.Str(item, "id", &model_id));
          }
          if (apiclient::TrimSpace(model_id).empty()) continue;
          standard::Model m;
          m.ref.provider_id = id;
          m.ref.model_id = standard::ModelID(model_id);
          m.display_name = model_id;
          models.push_back(std::move(m));
        }
        return base::Ok();
      });
  if (!decoded) return fail(decoded.error());
  return models;
}

}  // namespace oru::model::provider::openai
