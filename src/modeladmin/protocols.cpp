/*
 * Turns a provider id with its credential, configuration and facts into a client instance. Build
 * calls NewInstance, which cleans the key and then tries four sources in order: the six directly
 * built ids, the facts, the built-in specs and a configured base URL. The first source that fits
 * decides, and the later ones are not asked. All routes but the direct one fill a
 * ProtocolFactoryOptions and hand it to a protocol registry. Build finally puts a forwarding
 * wrapper around the instance when a model's catalogue key differs from its upstream id, so that
 * streamed requests carry the upstream id.
 */
#include "modeladmin/protocols.h"

#include <cstdlib>

#include "base/ascii.h"
#include "model/provider/anthropic/anthropic.h"
#include "model/provider/azure/provider.h"
#include "model/provider/bedrock/bedrock.h"
#include "model/provider/google/gemini.h"
#include "model/provider/openai/provider.h"
#include "model/provider/platform/platform.h"
#include "model/provider/responses/provider.h"
#include "model/provider/vertex/vertex.h"
#include "model/registry/providers/registry.h"
#include "model/registry/resolve.h"

namespace oru::modeladmin {

namespace providers = model::registry::providers;
namespace registry = model::registry;
namespace client = model::provider;

namespace {

using ProviderPtr = std::shared_ptr<standard::Provider>;

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined. Callers cannot tell unset from set but empty.
std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Serves both as a registered id and as the choice when neither the facts nor the configuration
// name a protocol, so the registration and the fallbacks in NewInstance must keep using the same
// constant.
constexpr std::string_view kChatCompletions = "openai-chat-completions";
// Shared by the direct branch and the bedrock-converse factory, so both routes build for the same
// region.
constexpr std::string_view kBedrockRegion = "us-east-1";

ProviderPtr chatCompletions(const ProtocolFactoryOptions& o) {
  client::openai::ProviderOptions opts{
      .id = o.provider_id,
      .name = o.provider_id.String(),
      .api_key = o.api_key,
      .endpoint = o.base_url,
      .headers = o.headers,
      .stream_idle = o.timeout,
  };
  // The header that carries the key depends on both the provider id and the address. Only a header
  // other than Authorization is copied into the options; otherwise both fields keep the defaults
  // of ProviderOptions.
  auto [header, bearer] = client::platform::CredentialHeader(o.provider_id.String(), o.base_url);
  if (header != "Authorization") {
    opts.credential_header = header;
    opts.bearer_prefix = bearer;
  }
  return client::openai::NewProvider(std::move(opts));
}

ProviderPtr gemini(const ProtocolFactoryOptions& o) {
  return client::google::NewProvider(o.provider_id.String(), o.provider_id.String(), o.api_key,
                                     o.base_url, nullptr, o.timeout);
}

}  // namespace

std::shared_ptr<ProtocolRegistry> DefaultProtocolRegistry() {
  auto r = providers::NewProtocolRegistry();
  // Adapts a maker that returns some client pointer to the factory signature. The makers return
  // different types, so ProviderPtr converts each to the common interface before it goes into the
  // Result. The maker is captured by value because the factory outlives this function inside the
  // registry.
  auto wrap = [](auto make) -> providers::ProtocolFactory {
    return [make](const ProtocolFactoryOptions& o) -> base::Result<ProviderPtr> {
      return ProviderPtr(make(o));
    };
  };
  r->Register(kChatCompletions, wrap(chatCompletions));
  r->Register("anthropic-messages", wrap([](const ProtocolFactoryOptions& o) {
                return client::anthropic::NewProvider(o.provider_id.String(),
                                                      o.provider_id.String(), o.api_key, o.base_url,
                                                      false, o.headers, std::nullopt, o.timeout);
              }));
  // The environment is read each time the factory runs, not at registration, so a changed location
  // or project applies to the next instance built from the same registry.
  r->Register("google-vertex-anthropic", wrap([](const ProtocolFactoryOptions& o) {
                client::anthropic::VertexOptions vertex;
                vertex.region = getenv("GOOGLE_VERTEX_LOCATION");
                vertex.project = getenv("GOOGLE_VERTEX_PROJECT");
                return client::anthropic::NewProvider(o.provider_id.String(),
                                                      o.provider_id.String(), "", "", false, {},
                                                      std::move(vertex), o.timeout);
              }));
  r->Register("openai-responses", wrap([](const ProtocolFactoryOptions& o) {
                return client::responses::NewProvider(o.provider_id, o.provider_id.String(),
                                                      o.api_key, o.base_url, o.headers, o.timeout);
              }));
  // Three ids for one client: whichever of them a configuration or the facts use, the same factory
  // runs.
  for (const char* id : {"google-generative-ai", "google-gemini", "gemini"}) {
    r->Register(id, wrap(gemini));
  }
  r->Register("google-vertex", wrap([](const ProtocolFactoryOptions& o) {
                return client::vertex::NewProvider(o.provider_id.String(), o.provider_id.String(),
                                                   "", "", o.api_key, "", o.timeout);
              }));
  r->Register("bedrock-converse", wrap([](const ProtocolFactoryOptions& o) {
                return client::bedrock::NewProvider(o.provider_id.String(), o.provider_id.String(),
                                                    std::string(kBedrockRegion), o.api_key, "",
                                                    nullptr, o.timeout);
              }));
  r->Register("azure-openai", wrap([](const ProtocolFactoryOptions& o) {
                return client::azure::NewProvider(o.provider_id.String(), o.provider_id.String(),
                                                  o.api_key, o.base_url, "", o.timeout);
              }));
  return r;
}

namespace {

// The first non-empty of the credential's base URL, the configured one and the fallback.
std::string pickBaseURL(const InstanceOptions& o, std::string_view fallback) {
  if (!o.base_url.empty()) return o.base_url;
  if (!o.config.base_url.empty()) return o.config.base_url;
  return std::string(fallback);
}

// The six providers whose clients are built without the registry; none for the others.
std::optional<base::Result<ProviderPtr>> direct(const InstanceOptions& o, const std::string& key) {
  // An empty optional means that the id is not handled here and the search goes on, while a filled
  // one ends it. Neither the facts nor the protocol registry are looked at in this function.
  const std::string& id = o.provider_id.String();
  const base::Duration timeout = o.config.timeout;
  if (id == "azure") {
    // An Azure client cannot work without its resource's endpoint, so the base URL is passed.
    return ProviderPtr(
        client::azure::NewProvider(id, "Azure OpenAI", key, pickBaseURL(o, ""), "", timeout));
  }
  if (id == "google") {
    return ProviderPtr(client::google::NewProvider(
        id, "Google Gemini", key, pickBaseURL(o, kGeminiBaseURL), nullptr, timeout));
  }
  if (id == "openai") {
    client::openai::ProviderOptions opts{
        .id = o.provider_id,
        .name = "OpenAI",
        .api_key = key,
        .endpoint = pickBaseURL(o, kOpenAIBaseURL),
        .stream_idle = timeout,
    };
    // The account id goes along with the key only when the credential comes from an account;
    // otherwise the field keeps its default.
    if (o.account) opts.account_id = o.account->account_id;
    return ProviderPtr(client::openai::NewProvider(std::move(opts)));
  }
  if (id == "bedrock") {
    return ProviderPtr(client::bedrock::NewProvider(
        id, "Amazon Bedrock", std::string(kBedrockRegion), key, "", nullptr, timeout));
  }
  if (id == "anthropic") {
    // The flag is true exactly when the options hold an account. The registry's factory for this
    // same client passes false instead.
    return ProviderPtr(
        client::anthropic::NewProvider(id, "Anthropic", key, pickBaseURL(o, kAnthropicBaseURL),
                                       o.account.has_value(), {}, std::nullopt, timeout));
  }
  if (id == "google-vertex") {
    return ProviderPtr(
        client::vertex::NewProvider(id, "Google Vertex AI", "", "", key, "", timeout));
  }
  return std::nullopt;
}

// The provider's facts when they describe it: an endpoint, a client package or a model.
const registry::Provider* factsRecord(const registry::Registry* facts, std::string_view id) {
  if (!facts) return nullptr;
  auto it = facts->providers.find(std::string(id));
  if (it == facts->providers.end()) return nullptr;
  const registry::Provider& p = it->second;
  // A record with none of the three counts as absent, so that a bare entry does not keep
  // NewInstance from trying the built-in spec or the configured address.
  if (p.api.empty() && p.npm.empty() && p.Models().empty()) return nullptr;
  // The pointer leads into the registry's own map, so the caller must keep the facts alive while
  // using it.
  return &p;
}

// Completes the phrase "or provide ..." in NewInstance's error: NEEDS_KEY and NEEDS_TOKEN give
// "NEEDS_KEY or NEEDS_TOKEN". A missing or empty list gives a phrase that reads on in the same
// place.
std::string joinEnv(const registry::Provider& p) {
  if (!p.env || p.env->empty()) return "an api endpoint in the facts";
  std::string out;
  for (const auto& name : *p.env) {
    if (!out.empty()) out += " or ";
    out += name;
  }
  return out;
}

}  // namespace

base::Result<ProviderPtr> NewInstance(const InstanceOptions& o) {
  const std::string& id = o.provider_id.String();
  // Runs before any client is built, so a refused key ends the call with its error. From here on
  // the cleaned key is used and o.api_key is not read again.
  auto key = ORU_TRY(providers::SanitizeCredential(id, o.api_key));
  // Comes before the facts on purpose of precedence: for these six ids, a client package named in
  // the facts or a protocol in the configuration does not change which client is built.
  if (auto built = direct(o, key)) return std::move(*built);

  std::shared_ptr<ProtocolRegistry> protocols =
      o.protocols ? o.protocols : DefaultProtocolRegistry();
  // The parts common to the three remaining routes; each route adds its own name and base URL
  // before handing the options over.
  ProtocolFactoryOptions opts{
      .provider_id = o.provider_id,
      .api_key = key,
      .headers = o.config.headers,
      .timeout = o.config.timeout,
  };

  if (const registry::Provider* facts = factsRecord(o.facts.get(), id)) {
    // An empty Model is enough here because the instance serves the whole provider and no single
    // model is being asked about.
    const registry::Resolved resolved(*facts, registry::Model{});
    const std::string endpoint = resolved.Endpoint();
    if (endpoint.empty() && o.config.base_url.empty() && o.base_url.empty()) {
      return base::Errorf(
          "provider {} cannot be built: its facts publish no endpoint for this environment; set "
          "a base_url in the config or provide {}",
          id, joinEnv(*facts));
    }
    // The client package decides the protocol: @ai-sdk/anthropic leads to anthropic-messages. An
    // empty or unlisted package falls back to chat completions, and the configured protocol is not
    // read on this route.
    auto sdk = registry::sdkProtocols().find(facts->npm);
    const std::string protocol =
        sdk == registry::sdkProtocols().end() ? std::string(kChatCompletions) : sdk->second;
    opts.name = facts->name.empty() ? id : facts->name;
    opts.base_url = pickBaseURL(o, endpoint);
    return protocols->NewRouted(protocol, std::move(opts));
  }

  const auto& specs = providers::BuiltinProviderSpecs();
  if (auto it = specs.find(id); it != specs.end()) {
    const providers::ProviderSpec& spec = it->second;
    opts.name = spec.name;
    opts.base_url = pickBaseURL(o, spec.default_base_url);
    // Configured headers replace the spec's headers as a whole and are not merged, so a single
    // configured header drops all of those the spec brings.
    if (o.config.headers.empty()) opts.headers = spec.headers;
    return protocols->NewRouted(spec.protocol.String(), std::move(opts));
  }

  // The last route needs an address in the configuration itself; one that comes only from the
  // credential does not open it. Once it is open, pickBaseURL still prefers the credential's
  // address.
  if (!o.config.base_url.empty()) {
    const std::string protocol =
        o.config.protocol.Empty() ? std::string(kChatCompletions) : o.config.protocol.String();
    opts.name = id;
    opts.base_url = pickBaseURL(o, "");
    return protocols->NewRouted(protocol, std::move(opts));
  }
  return base::Errorf(
      "provider {} cannot be built: add it to the model facts (~/.oru/custom/api.json) with an "
      "api endpoint, or give it a base_url in the config",
      id);
}

base::Result<ProviderPtr> Build(const InstanceOptions& o) {
  ProviderPtr instance = ORU_TRY(NewInstance(o));
  if (!instance || !o.facts) return instance;
  // The facts are looked up again whichever route built the instance, so directly built providers
  // such as openai get their models renamed too.
  auto it = o.facts->providers.find(o.provider_id.String());
  if (it == o.facts->providers.end()) return instance;
  UpstreamNames names = wireNames(it->second);
  // Without a differing name the bare instance is returned, and callers that cast it see the
  // client's own interfaces.
  if (names.empty()) return instance;
  return WireFactsProvider(std::move(instance), std::move(names));
}

UpstreamNames wireNames(const registry::Provider& facts) {
  UpstreamNames names;
  for (const auto& [key, m] : facts.Models()) {
    // With the keys fast (id lab-fast-2), same (id same) and plain (no id), only fast ->
    // lab-fast-2 is kept. A model without an id is requested under its key and needs no entry.
    if (!m.id.empty() && m.id != key) names.emplace(key, m.id);
  }
  return names;
}

namespace {

// Changes the model name in Stream and forwards everything else. It implements every optional
// interface listed here, so a cast on the wrapper succeeds even when the inner client lacks that
// interface; the lack shows as an error or an empty string. An interface that is not listed stays
// hidden behind the wrapper, so a new one must be added here as well.
class FactsWireProvider final : public standard::Provider,
                                public standard::ModelCatalog,
                                public standard::EndpointSource,
                                public ModelEndpointSource,
                                public standard::ImageGenerator,
                                public standard::SpeechSynthesizer,
                                public standard::Transcriber {
 public:
  FactsWireProvider(ProviderPtr inner, UpstreamNames names)
      : inner_(std::move(inner)), names_(std::move(names)) {}

  standard::ProviderID ID() const override { return inner_->ID(); }
  std::string Name() const override { return inner_->Name(); }

  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override {
    auto it = names_.find(request.model.ref.model_id.String());
    // Requests for models without an entry pass through as they are, which also spares the copy
    // made below.
    if (it == names_.end() || it->second.empty()) return inner_->Stream(ctx, request);
    // The caller's request is const and must keep its catalogue key, so a copy is renamed. Only
    // the model id changes: fast goes out as lab-fast-2 and the provider id stays.
    standard::ModelRequest renamed = request;
    renamed.model.ref.model_id = standard::ModelID(it->second);
    return inner_->Stream(ctx, renamed);
  }

  base::Result<std::vector<standard::Model>> Models(const base::Context& ctx) override {
    if (auto* c = dynamic_cast<standard::ModelCatalog*>(inner_.get())) return c->Models(ctx);
    return base::Errorf("provider {} does not publish a model list", inner_->ID());
  }
  // An empty string means that no address is known, and Service::ModelEndpoint then moves on to
  // its next source.
  std::string Endpoint() const override {
    auto* e = dynamic_cast<const standard::EndpointSource*>(inner_.get());
    return e ? e->Endpoint() : "";
  }
  std::string EndpointFor(const standard::ModelRef& ref) const override {
    auto* e = dynamic_cast<const ModelEndpointSource*>(inner_.get());
    return e ? e->EndpointFor(ref) : "";
  }
  base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const standard::Model& model,
      const standard::MediaProtocol& protocol, const standard::ImageRequest& request) override {
    if (auto* g = dynamic_cast<standard::ImageGenerator*>(inner_.get())) {
      return g->GenerateImage(ctx, model, protocol, request);
    }
    return base::Errorf("provider {} does not implement image generation", inner_->ID());
  }
  base::Result<standard::SpeechResult> Synthesize(const base::Context& ctx,
                                                  const standard::Model& model,
                                                  const standard::MediaProtocol& protocol,
                                                  const standard::SpeechRequest& request) override {
    if (auto* s = dynamic_cast<standard::SpeechSynthesizer*>(inner_.get())) {
      return s->Synthesize(ctx, model, protocol, request);
    }
    return base::Errorf("provider {} does not implement speech synthesis", inner_->ID());
  }
  base::Result<std::string> Transcribe(const base::Context& ctx, const standard::Model& model,
                                       const standard::MediaProtocol& protocol,
                                       const standard::TranscriptionRequest& request) override {
    if (auto* t = dynamic_cast<standard::Transcriber*>(inner_.get())) {
      return t->Transcribe(ctx, model, protocol, request);
    }
    return base::Errorf("provider {} does not implement transcription", inner_->ID());
  }

 private:
  ProviderPtr inner_;
  // Never changed after construction, so Stream can search it from several threads without a lock.
  const UpstreamNames names_;
};

}  // namespace

// The inner provider must not be null, because ID and Name use it unchecked; Build returns early
// on a null instance before it gets here.
ProviderPtr WireFactsProvider(ProviderPtr inner, UpstreamNames names) {
  return std::make_shared<FactsWireProvider>(std::move(inner), std::move(names));
}

}  // namespace oru::modeladmin
