#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "model/provider/anthropic/anthropic.h"
#include "model/provider/anthropic/client.h"
#include "model/provider/anthropic/convert.h"
#include "model/provider/anthropic/stream.h"
#include "model/provider/gateway.h"
#include "model/provider/platform/platform.h"

namespace oru::model::provider::anthropic {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPublicEndpoint = "https://api.anthropic.com";
constexpr std::string_view kGatewayClient = "opencode/2.0.25";

}  // namespace

Provider::~Provider() = default;

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url, bool bearer,
                                      std::map<std::string, std::string> headers,
                                      std::optional<VertexOptions> vertex, base::Duration idle) {
  std::unique_ptr<Provider> p(new Provider());
  p->id = standard::ProviderID(id.empty() ? "anthropic" : id);
  p->name = name.empty() ? "Anthropic" : std::move(name);
  p->idle = idle;
  std::string endpoint;
  if (vertex) {
    endpoint = vertex->endpoint.empty() ? vertexBaseURL(vertex->region) : vertex->endpoint;
    p->vertex = std::move(vertex);
  } else {
    endpoint = base_url.empty() ? std::string(kPublicEndpoint) : base_url;
    ClientOptions c;
    c.base_url = MessagesBaseURL(endpoint);
    c.api_key = std::move(api_key);
    c.bearer = bearer;
    for (auto& [k, v] : headers) c.headers.emplace_back(k, v);
    c.idle = idle;
    p->client = std::make_shared<messagesClient>(std::move(c));
  }
  p->endpoint = standard::SanitizeEndpoint(MessagesBaseURL(endpoint));
  p->gateway = provider::IsOpenCodeGateway(p->id.String(), p->endpoint);
  return p;
}

base::Result<std::shared_ptr<const messagesClient>> Provider::vertexAnthropicClient() {
  std::call_once(vertexOnce, [&] {
    auto c = newVertexClient(*vertex, idle);
    if (c) {
      vertexClient = std::move(*c);
    } else {
      vertexErr = c.error();
    }
  });
  if (vertexErr) return *vertexErr;
  return vertexClient;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  auto params = ConvertRequest(request);
  if (!params) return params.error().Wrap("failed to convert anthropic request");

  std::vector<std::pair<std::string, std::string>> request_headers;
  if (gateway) {
    request_headers.emplace_back("User-Agent", kGatewayClient);
    request_headers.emplace_back("x-opencode-client", kGatewayClient);
    if (!request.turn_id.Empty()) {
      request_headers.emplace_back("x-opencode-session", request.turn_id.String());
    }
  }

  std::shared_ptr<const messagesClient> c = client;
  if (vertex) {
    auto v = vertexAnthropicClient();
    if (!v) {
      standard::StructuredError e;
      e.error_class = standard::kErrorClassPermanent;
      e.code = "provider.unauthorized";
      e.message = v.error().Message();
      e.recovery = standard::kRecoveryPauseUser;
      e.cause = v.error();
      return e.ToError();
    }
    c = *v;
  }

  standard::ModelCompat compat = effectiveCompat(request.model);
  if (std::string dialect = effortDialectFormat(compat.thinking_format, request.model);
      !dialect.empty()) {
    compat.thinking_format = dialect;
    standard::ReasoningEffort effort = request.reasoning_effort;
    if (request.reasoning) {
      if (!request.reasoning->enabled) {
        effort = standard::kReasoningEffortOff;
      } else if (effort.Empty()) {
        effort = request.reasoning->effort;
      }
    }
    for (const auto& patch : platform::ThinkingPatches(effort.String(), request.model, compat)) {
      patch.Apply(&*params);
    }
  }
  (*params)["stream"] = true;

  std::string body = params->dump(-1, ' ', false, Json::error_handler_t::replace);
  auto resp = c->OpenMessages(ctx, std::move(body), request_headers);
  if (!resp) return newModelStream(ctx, request, nullptr, resp.error());
  return newModelStream(ctx, request, std::move(resp->body), std::nullopt);
}

base::Result<std::vector<standard::Model>> Provider::Models(const base::Context&) {
  standard::Model m;
  m.ref = {standard::ProviderID("anthropic"), standard::ModelID("claude-3-7-sonnet")};
  m.protocol_id = standard::ProtocolID("anthropic-messages");
  m.display_name = "Claude 3.7 Sonnet";
  m.context_window = 200000;
  m.max_output = 8192;
  auto& caps = m.capabilities;
  caps.streaming = caps.tools = caps.parallel_tools = caps.tool_choice = true;
  caps.structured_output = caps.system_prompt = caps.prompt_caching = true;
  caps.usage_streaming = caps.reasoning = caps.image_input = true;
  standard::ModelCostRates rates;
  rates.input_cost_per_million_tokens = 3;
  rates.output_cost_per_million_tokens = 15;
  rates.cache_read_cost_per_million = 0.3;
  rates.cache_write_cost_per_million = 3.75;
  m.cost_rates = rates;
  return std::vector<standard::Model>{m};
}

}  // namespace oru::model::provider::anthropic
