// The model catalog: every model the system can address, keyed by reference, built from the
// facts and extended at run time with discovered and configured models; and the resolver that
// turns a model reference into one catalog model. An unlisted model of a known provider gets a
// conservative default so that it can still be used.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "foundation/standard/model.h"
#include "model/registry/facts.h"

namespace oru::model::registry::providers {

namespace standard = foundation::standard;

// "provider/model", or the model id alone without a provider.
std::string ReferenceKey(std::string_view provider_id, std::string_view model_id);

class Catalog {
 public:
  std::shared_ptr<const registry::Registry> Facts() const;
  // Rebuilds from the facts; everything registered before is dropped.
  void ReplaceFacts(std::shared_ptr<const registry::Registry> facts);
  // Empty when the provider is not in the facts.
  standard::ProtocolID ProtocolFor(std::string_view provider_id) const;
  standard::Model DefaultFor(std::string_view provider_id, std::string_view model_id) const;

  void Register(standard::Model model);
  // A model reported by a provider's listing, laid over the conservative default.
  void RegisterDiscovered(const standard::Model& discovered);
  void Unregister(std::string_view provider_id, std::string_view model_id);
  // The model and true; or, for a model it does not hold, the conservative default and false.
  std::pair<standard::Model, bool> Get(std::string_view provider_id,
                                       std::string_view model_id) const;
  std::vector<standard::Model> ByProvider(std::string_view provider_id) const;
  std::vector<standard::Model> List() const;

 private:
  standard::Model defaultForLocked(std::string_view provider_id, std::string_view model_id) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, standard::Model, std::less<>> models_;
  std::shared_ptr<const registry::Registry> facts_;
};

// A catalog of the current facts.
std::shared_ptr<Catalog> NewCatalog();

struct Resolution {
  standard::Model model;
  bool fallback = false;  // the conservative default stood in
};

class ModelResolver {
 public:
  explicit ModelResolver(std::shared_ptr<Catalog> catalog) : catalog_(std::move(catalog)) {}

  // By exact reference when a provider is named; else by model id or display name across all
  // providers, ignoring case.
  base::Result<Resolution> ResolveWithFallback(std::string_view provider_id,
                                               std::string_view model_id);
  base::Result<standard::Model> Resolve(std::string_view provider_id, std::string_view model_id);

 private:
  std::shared_ptr<Catalog> catalog_;
  std::once_flag fallback_once_;
};

}  // namespace oru::model::registry::providers
