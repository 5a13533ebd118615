// Provider instances: the default protocol registry (protocol id to client factory), the
// decision which client one provider id gets and with which name, base URL, key, headers and
// time-out (Build), and the wrapper that sends each model's upstream name when the facts give a
// model a catalogue key that differs from it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/standard/model_request.h"
#include "model/oauth/credential.h"
#include "model/registry/facts.h"
#include "model/registry/providers/protocol.h"

namespace oru::modeladmin {

namespace standard = foundation::standard;
using model::registry::providers::ProtocolFactoryOptions;
using model::registry::providers::ProtocolRegistry;

struct InstanceOptions {
  standard::ProviderID provider_id;  // matched case-sensitively
  std::string api_key;
  // Wins over every other source: the base URL of the credential state or the account.
  std::string base_url;
  std::optional<model::oauth::Credential> account;
  foundation::config::ProviderConfig config;  // providers.<id>; empty when not configured
  std::shared_ptr<const model::registry::Registry> facts;
  std::shared_ptr<ProtocolRegistry> protocols;  // null: a fresh default registry
};

// The provider's address for one of its models, offered by instances that route by model.
class ModelEndpointSource {
 public:
  virtual ~ModelEndpointSource() = default;
  virtual std::string EndpointFor(const standard::ModelRef& ref) const = 0;
};

// Public API addresses of the providers built directly.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseURL =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";

// A new registry with the client of every protocol the program speaks.
std::shared_ptr<ProtocolRegistry> DefaultProtocolRegistry();

// NewInstance, wrapped with WireFactsProvider when the provider's facts call for it.
base::Result<std::shared_ptr<standard::Provider>> Build(const InstanceOptions& options);
base::Result<std::shared_ptr<standard::Provider>> NewInstance(const InstanceOptions& options);

// Catalogue key to upstream model id.
using UpstreamNames = std::map<std::string, std::string, std::less<>>;
std::shared_ptr<standard::Provider> WireFactsProvider(std::shared_ptr<standard::Provider> inner,
                                                      UpstreamNames names);
// The keys of the provider's models whose id differs from the key; empty when none does.
UpstreamNames wireNames(const model::registry::Provider& facts);

}  // namespace oru::modeladmin
