#include "model/registry/providers/protocol.h"

#include <cctype>

#include "base/gofmt.h"
#include "base/url.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/structured_error.h"
#include "model/registry/providers/registry.h"
#include "model/registry/resolve.h"

namespace oru::model::registry::providers {

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = base::Url::Parse(a);
  auto ub = base::Url::Parse(b);
  return ua && ub && !ua->Host().empty() && ua->SameOrigin(*ub);
}

std::shared_ptr<ProtocolRegistry> NewProtocolRegistry() {
  return std::make_shared<ProtocolRegistry>();
}

void ProtocolRegistry::Register(std::string_view protocol, ProtocolFactory factory) {
  std::unique_lock lock(mu_);
  factories_[std::string(protocol)] = std::move(factory);
}

bool ProtocolRegistry::Has(std::string_view protocol) const {
  std::shared_lock lock(mu_);
  return factories_.find(protocol) != factories_.end();
}

base::Result<std::shared_ptr<standard::Provider>> ProtocolRegistry::New(
    std::string_view protocol, ProtocolFactoryOptions options) const {
  ProtocolFactory factory;
  {
    std::shared_lock lock(mu_);
    if (auto it = factories_.find(protocol); it != factories_.end()) factory = it->second;
  }
  if (!factory) {
    return standard::NewStructuredError(
               standard::kErrorClassPermanent, "provider.unavailable",
               fmt::format("protocol {} is not supported", base::Quote(protocol)),
               standard::kRecoveryFail)
        .ToError();
  }
  auto key = SanitizeCredential(options.provider_id.String(), options.api_key);
  if (!key) return key.error();
  options.api_key = std::move(*key);
  return factory(options);
}

base::Result<std::shared_ptr<standard::Provider>> ProtocolRegistry::NewRouted(
    std::string_view protocol, ProtocolFactoryOptions options) {
  auto base = New(protocol, options);
  if (!base || !*base) return base;
  auto router = NewProtocolRouter(std::move(*base), standard::ProtocolID(protocol),
                                  weak_from_this().lock(), std::move(options));
  if (!router) return router.error();
  return std::shared_ptr<standard::Provider>(std::move(*router));
}

base::Result<std::shared_ptr<ProtocolRouter>> NewProtocolRouter(
    std::shared_ptr<standard::Provider> base, standard::ProtocolID fallback,
    std::shared_ptr<ProtocolRegistry> registry, ProtocolFactoryOptions options) {
  if (!base) {
    return base::Errorf("protocol router for {}: base provider is nil", options.provider_id);
  }
  if (!registry) {
    return base::Errorf("protocol router for {}: protocol registry is nil", options.provider_id);
  }
  std::shared_ptr<ProtocolRouter> r(new ProtocolRouter());
  r->id_ = options.provider_id;
  r->name_ = options.name;
  r->fallback_ = std::move(fallback);
  r->base_ = std::move(base);
  r->registry_ = std::move(registry);
  r->options_ = std::move(options);
  return r;
}

base::Result<std::unique_ptr<standard::ModelStream>> ProtocolRouter::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  const standard::ProtocolID& protocol = !request.protocol_id.Empty() ? request.protocol_id
                                         : !request.model.protocol_id.Empty()
                                             ? request.model.protocol_id
                                             : fallback_;
  const bool own_endpoint = request.model.endpoint.empty();
  if (protocol == fallback_ && own_endpoint) return base_->Stream(ctx, request);
  ProtocolFactoryOptions options = options_;
  if (!own_endpoint) options.base_url = BaseURLFor(request.model.endpoint, protocol.String());
  if (protocol == fallback_ && options.base_url == options_.base_url) {
    return base_->Stream(ctx, request);
  }
  auto client = delegate(protocol.String(), std::move(options));
  if (!client) return client.error();
  return (*client)->Stream(ctx, request);
}

base::Result<std::shared_ptr<standard::Provider>> ProtocolRouter::delegate(
    std::string_view protocol, ProtocolFactoryOptions options) {
  if (!registry_->Has(protocol)) {
    reportUnserved(protocol);
    return base_;
  }
  // The provider's credential and headers belong to its own address: a client that a model's
  // endpoint sends elsewhere gets neither.
  if (!SameOrigin(options.base_url, options_.base_url)) {
    options.api_key.clear();
    options.headers.clear();
  }
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(protocol), options.base_url);
  if (auto it = delegates_.find(key); it != delegates_.end()) return it->second;
  auto client = registry_->New(protocol, std::move(options));
  if (!client) {
    return base::Errorf("route {} model to {}: {}", id_, protocol, client.error());
  }
  if (!*client) {
    return base::Errorf("route {} model to {}: the factory built no client", id_, protocol);
  }
  delegates_.emplace(std::move(key), *client);
  return *client;
}

void ProtocolRouter::reportUnserved(std::string_view protocol) {
  {
    std::lock_guard lock(mu_);
    if (!reported_.emplace(protocol).second) return;
  }
  foundation::log::Default().Warn(
      "model protocol has no client in this build; using the provider endpoint",
      foundation::log::String("provider", id_.String()),
      foundation::log::String("protocol", std::string(protocol)));
}

base::Result<std::vector<standard::Model>> ProtocolRouter::Models(const base::Context& ctx) {
  if (auto* catalog = dynamic_cast<standard::ModelCatalog*>(base_.get())) {
    return catalog->Models(ctx);
  }
  return base::Errorf("provider {} does not expose a model catalog", id_);
}

std::string ProtocolRouter::Endpoint() const {
  if (auto* source = dynamic_cast<const standard::EndpointSource*>(base_.get())) {
    return source->Endpoint();
  }
  return standard::SanitizeEndpoint(options_.base_url);
}

base::Result<std::vector<standard::GeneratedImage>> ProtocolRouter::GenerateImage(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request) {
  if (auto* g = dynamic_cast<standard::ImageGenerator*>(base_.get())) {
    return g->GenerateImage(ctx, model, protocol, request);
  }
  return base::Errorf("provider {} does not implement image generation", id_);
}

base::Result<standard::SpeechResult> ProtocolRouter::Synthesize(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::SpeechRequest& request) {
  if (auto* s = dynamic_cast<standard::SpeechSynthesizer*>(base_.get())) {
    return s->Synthesize(ctx, model, protocol, request);
  }
  return base::Errorf("provider {} does not implement speech synthesis", id_);
}

base::Result<std::string> ProtocolRouter::Transcribe(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::TranscriptionRequest& request) {
  if (auto* t = dynamic_cast<standard::Transcriber*>(base_.get())) {
    return t->Transcribe(ctx, model, protocol, request);
  }
  return base::Errorf("provider {} does not implement transcription", id_);
}

}  // namespace oru::model::registry::providers
