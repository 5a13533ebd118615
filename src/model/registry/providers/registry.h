// The provider registry: the active providers by id (in practice protocol routers), the specs
// of every provider the system knows how to talk to, and the model catalog with its resolver.
// Also the pieces that its users and the protocol clients share: the built-in provider specs,
// the credential check and the loopback and gateway tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "foundation/standard/model_request.h"
#include "model/provider/gateway.h"
#include "model/registry/facts.h"
#include "model/registry/providers/catalog.h"

namespace oru::model::registry::providers {

namespace standard = foundation::standard;

struct ProviderSpec {
  standard::ProviderID id;
  std::string name;
  standard::ProtocolID protocol;
  std::string default_base_url;
  std::string doc;
  bool supports_account = false;
  bool is_local = false;
  std::map<std::string, std::string> headers;

  bool operator==(const ProviderSpec&) const = default;
};

class Registry {
 public:
  void RegisterSpec(ProviderSpec spec);
  std::optional<ProviderSpec> GetSpec(std::string_view provider_id) const;
  std::vector<ProviderSpec> ListSpecs() const;

  // Stores the provider under its ID, replacing an earlier one.
  void Register(std::shared_ptr<standard::Provider> provider);
  void Activate(std::shared_ptr<standard::Provider> provider) { Register(std::move(provider)); }
  void Unregister(std::string_view provider_id);
  void Deactivate(std::string_view provider_id) { Unregister(provider_id); }
  // The provider, or null when none has that ID.
  std::shared_ptr<standard::Provider> Get(std::string_view provider_id) const;
  std::vector<std::shared_ptr<standard::Provider>> List() const;
  std::vector<standard::ProviderID> ListIDs() const;

  std::shared_ptr<providers::Catalog> Catalog() const { return catalog_; }
  std::shared_ptr<ModelResolver> Resolver() const { return resolver_; }

 private:
  friend std::shared_ptr<Registry> NewRegistry();
  Registry() = default;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<standard::Provider>, std::less<>> providers_;
  std::map<std::string, ProviderSpec, std::less<>> specs_;
  std::shared_ptr<providers::Catalog> catalog_;
  std::shared_ptr<ModelResolver> resolver_;
};

// An empty registry with a catalog of the current facts.
std::shared_ptr<Registry> NewRegistry();

// The specs derived from the embedded facts plus the override rows; fixed once built.
const std::map<std::string, ProviderSpec, std::less<>>& BuiltinProviderSpecs();
std::map<std::string, ProviderSpec, std::less<>> buildBuiltinProviderSpecs(
    const registry::Registry& facts);
const std::map<std::string, ProviderSpec, std::less<>>& providerSpecOverrides();

using model::provider::IsOpenCodeGateway;

// Loopback by name or address.
bool isLocalEndpoint(std::string_view url);

// "the credential contains a control character, which cannot travel in an HTTP header"
const base::Error& ErrCredentialControlChar();
// The credential without surrounding white space; an error wrapping ErrCredentialControlChar
// when a control byte remains inside.
base::Result<std::string> SanitizeCredential(std::string_view provider_id,
                                             std::string_view credential);

}  // namespace oru::model::registry::providers
