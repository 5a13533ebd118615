// The protocol registry (protocol id to a factory of streaming clients) and the protocol
// router, the Provider that stands for one configured provider: requests in the provider's own
// protocol at its own base URL reach the base client, the others a client of the right protocol
// at the model's endpoint, built on first use and kept.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::registry::providers {

namespace standard = foundation::standard;

struct ProtocolFactoryOptions {
  standard::ProviderID provider_id;
  std::string name;
  std::string base_url;
  std::string api_key;  // trimmed and checked before any factory sees it
  std::map<std::string, std::string> headers;
  base::Duration timeout{0};  // the streams' idle window; 0 for the client's default
};

using ProtocolFactory = std::function<base::Result<std::shared_ptr<standard::Provider>>(
    const ProtocolFactoryOptions& options)>;

// Must be owned by a shared_ptr (NewProtocolRegistry): routers keep a reference to it.
class ProtocolRegistry : public std::enable_shared_from_this<ProtocolRegistry> {
 public:
  void Register(std::string_view protocol, ProtocolFactory factory);
  bool Has(std::string_view protocol) const;
  // Builds a client; the credential is sanitised first.
  base::Result<std::shared_ptr<standard::Provider>> New(std::string_view protocol,
                                                        ProtocolFactoryOptions options) const;
  // A router over a new client of the protocol.
  base::Result<std::shared_ptr<standard::Provider>> NewRouted(std::string_view protocol,
                                                              ProtocolFactoryOptions options);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProtocolFactory, std::less<>> factories_;
};

std::shared_ptr<ProtocolRegistry> NewProtocolRegistry();

class ProtocolRouter : public standard::Provider,
                       public standard::EndpointSource,
                       public standard::ModelCatalog,
                       public standard::ImageGenerator,
                       public standard::SpeechSynthesizer,
                       public standard::Transcriber {
 public:
  standard::ProviderID ID() const override { return id_; }
  std::string Name() const override { return name_; }
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;

  base::Result<std::vector<standard::Model>> Models(const base::Context& ctx) override;
  std::string Endpoint() const override;
  base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const standard::Model& model,
      const standard::MediaProtocol& protocol, const standard::ImageRequest& request) override;
  base::Result<standard::SpeechResult> Synthesize(const base::Context& ctx,
                                                  const standard::Model& model,
                                                  const standard::MediaProtocol& protocol,
                                                  const standard::SpeechRequest& request) override;
  base::Result<std::string> Transcribe(const base::Context& ctx, const standard::Model& model,
                                       const standard::MediaProtocol& protocol,
                                       const standard::TranscriptionRequest& request) override;

  // The client for a protocol at the options' base URL (the base client when the registry has
  // no factory for the protocol).
  base::Result<std::shared_ptr<standard::Provider>> delegate(std::string_view protocol,
                                                             ProtocolFactoryOptions options);
  void reportUnserved(std::string_view protocol);

 private:
  friend base::Result<std::shared_ptr<ProtocolRouter>> NewProtocolRouter(
      std::shared_ptr<standard::Provider> base, standard::ProtocolID fallback,
      std::shared_ptr<ProtocolRegistry> registry, ProtocolFactoryOptions options);
  ProtocolRouter() = default;

  standard::ProviderID id_;
  std::string name_;
  standard::ProtocolID fallback_;
  std::shared_ptr<standard::Provider> base_;
  std::shared_ptr<ProtocolRegistry> registry_;
  ProtocolFactoryOptions options_;

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<standard::Provider>> delegates_;
  std::set<std::string, std::less<>> reported_;
};

base::Result<std::shared_ptr<ProtocolRouter>> NewProtocolRouter(
    std::shared_ptr<standard::Provider> base, standard::ProtocolID fallback,
    std::shared_ptr<ProtocolRegistry> registry, ProtocolFactoryOptions options);

// Whether two URLs name the same scheme, host and port; false when either has no host.
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace oru::model::registry::providers
