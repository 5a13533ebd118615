// The model administration service: the one object through which the application manages model
// providers. It builds provider instances and registers them in, or removes them from, the
// active-provider registry; keeps the providers named in the configuration in step with it;
// merges and applies model facts; and answers the user interfaces' questions about providers
// and models. It keeps no credential table: the application's table is reached through the
// callbacks of Deps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/redact.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/model_request.h"
#include "model/oauth/credential.h"
#include "model/registry/facts.h"
#include "model/registry/providers/catalog.h"
#include "model/registry/providers/registry.h"
#include "model/registry/snapshot.h"
#include "modeladmin/credentials.h"
#include "modeladmin/protocols.h"

namespace oru::modeladmin {

namespace registry = model::registry;
using Facts = std::shared_ptr<const registry::Registry>;

struct Deps {
  std::string oru_home;
  std::string facts_url;
  std::function<config::AppConfig()> config;
  std::function<std::string()> target_config_dir;
  std::shared_ptr<registry::providers::Registry> providers;
  std::shared_ptr<ProtocolRegistry> protocols;
  std::function<std::shared_ptr<registry::providers::Catalog>()> catalog;
  std::shared_ptr<config::SecretResolver> credentials;
  foundation::log::BaseLogger logger;
  std::shared_ptr<foundation::log::MemoryRedactor> redactor;
  std::function<base::Result<void>(const config::SecretRef&, std::string_view)> set_key;
  std::function<void(std::string_view)> notify;
  std::function<CredentialState(std::string_view provider_id)> get_credential;
  std::function<void(std::string_view provider_id, CredentialState)> set_credential;
  std::function<std::map<std::string, CredentialState>()> credential_states;
  std::function<bool(std::string_view provider_id)> is_provider_configured;
  std::function<std::string(const base::Context&, std::string_view provider_id)> provider_api_key;
  // Renews a due account credential; none: a due account counts as not renewed.
  AccountRefresher refresh_account;
};

// One provider as the provider list shows it.
struct ProviderSpec {
  standard::ProviderID id;
  std::string display_name;
  standard::ProtocolID protocol;
  std::string default_base_url;
  std::string doc;
  bool is_local = false;
  bool configured = false;
  int64_t model_count = 0;

  bool operator==(const ProviderSpec&) const = default;
};

// The best match for a typed model name.
struct ModelSuggestion {
  int matches = 0;
  standard::ProviderID provider_id;
  std::string provider_name;
  std::string display_name;
  int64_t context_window = 0;
  int64_t max_output = 0;
  bool reasoning = false;
  std::vector<std::string> input_modalities;
  std::optional<standard::ModelCostRates> cost_rates;
};

// "invalid facts document": SaveCustomFacts refused the document, nothing was stored.
const base::Error& ErrInvalidFactsDocument();

// Why a refresh of the built-in facts failed.
const base::Error& ErrModelCatalogRefreshRunning();
const base::Error& ErrModelCatalogFetchFailed();
const base::Error& ErrInvalidModelCatalog();

// The public catalogue's document: ORU_MODEL_CATALOG_URL when set, else the built-in
// placeholder, which whoever deploys the program replaces.
std::string PublicCatalogURL();

struct FactsRefreshResult {
  registry::FactsInfo info;  // the snapshot in force after the call
  bool changed = false;      // a new snapshot was installed
  base::Duration duration{0};
};

class Service {
 public:
  // Copies deps; never fails and starts no thread. Config, providers, protocols, notify,
  // get_credential and set_credential are required by the operations that use them.
  static std::shared_ptr<Service> New(Deps deps);

  // Rebuilds and re-registers one provider with a new key, keeping its current base URL and
  // account.
  base::Result<void> ReconfigureProvider(std::string_view provider_id, std::string_view key);
  // Without key, account and local preset the provider is unregistered; a build error leaves
  // the registry as it was.
  base::Result<void> ReconfigureProviderWithAccount(
      std::string_view provider_id, std::string_view key, std::string_view base_url,
      const std::optional<model::oauth::Credential>& account);
  base::Result<std::shared_ptr<standard::Provider>> BuildProviderInstance(
      std::string_view provider_id, std::string_view key, std::string_view base_url,
      const std::optional<model::oauth::Credential>& account);

  // Providers of the configuration. These three must not run concurrently with each other.
  base::Result<void> SyncConfigDefinedProviders(const base::Context& ctx);
  void ApplyProviderModelOverrides();
  bool ConfigProviderInstance(std::string_view provider_id) const;

  // Converts the legacy custom model files once: the custom facts file, one key file per
  // provider and its reference in config.yaml. The number of models migrated; 0 when the facts
  // file exists or nothing is there to migrate.
  base::Result<int> MigrateLegacyCustomModels(const base::Context& ctx);

  // Model facts: the built-in snapshot overlaid by custom/api.json.
  std::string CustomFactsPath() const;
  Facts LoadFacts();
  // The custom file normalised, "{}" when absent or null.
  base::Result<std::string> CustomFactsJSON() const;
  // Validates strictly, stores the normalised document and applies it.
  base::Result<void> SaveCustomFacts(const base::Context& ctx, std::string_view document);
  std::string FactsBaseURL(std::string_view provider_id, std::string_view configured);
  // The protocol to use and whether the provider has facts.
  std::pair<standard::ProtocolID, bool> FactsProtocol(std::string_view provider_id,
                                                      std::string_view configured);

  // The built-in snapshot in use.
  registry::FactsInfo BuiltinFactsInfo() const;
  // Downloads the catalogue again (the facts URL, else the public one); a different document
  // is cached under the home folder, installed and applied. One refresh at a time: another
  // fails at once with ErrModelCatalogRefreshRunning.
  base::Result<FactsRefreshResult> RefreshBuiltinFacts(const base::Context& ctx);

  // Hands changed facts to the catalogue and keeps one instance per provider that the facts
  // alone make usable.
  void ApplyFacts(const base::Context& ctx);

  // Queries.
  std::vector<ProviderSpec> ProviderSpecs(const base::Context& ctx) const;
  std::optional<ModelSuggestion> SuggestModel(std::string_view query,
                                              std::string_view provider_hint,
                                              std::string_view endpoint_hint, int limit);
  std::vector<standard::Model> AvailableModels() const;
  std::vector<std::shared_ptr<standard::Provider>> ProviderList() const;
  std::optional<standard::Model> FindModel(std::string_view provider_id, std::string_view model_id);
  base::Result<standard::Model> ResolveModelRef(std::string_view provider_id,
                                                std::string_view model_id) const;
  base::Result<void> ValidateDefaultModel(const config::AppConfig& cfg) const;
  std::string ModelEndpoint(std::string_view provider_id, std::string_view model_id);

 private:
  struct FactsInstance {
    std::string endpoint;
    std::string protocol;
    std::string name;
    bool operator==(const FactsInstance&) const = default;
  };

  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  std::shared_ptr<registry::providers::Catalog> catalog() const;
  void notify(std::string_view text) const;
  void registerSecret(std::string_view value) const;
  std::pair<Facts, std::string> loadFactsRevision();
  Facts mergedFactsFromDisk(const std::optional<std::string>& bytes, const base::Error* read_err);
  // The provider's merged facts when they describe it.
  std::optional<registry::Provider> factsProvider(std::string_view provider_id);
  void migrateLegacyKey(const std::string& provider_id, const std::string& key);
  std::string factsCredential(const base::Context& ctx, std::string_view provider_id,
                              const config::AppConfig& cfg, const registry::Provider& facts);

  const Deps deps_;

  std::mutex facts_mu_;
  std::mutex facts_refresh_mu_;
  Facts facts_cache_;
  std::string facts_cache_revision_;
  std::map<std::string, FactsInstance, std::less<>> facts_instances_;
  std::string facts_revision_;

  // Bookkeeping of the configuration's providers and overrides; unlocked (see above).
  using RefKey = std::pair<std::string, std::string>;  // provider id, model id
  std::map<RefKey, standard::Model> prev_models_;
  std::set<RefKey> override_created_;
  std::set<std::string, std::less<>> config_provider_instances_;
};

// The built-in facts overlaid by a custom set; the built-in registry itself when the custom set
// holds no provider.
Facts MergeFacts(const registry::Registry* custom);
// The custom facts under a home folder, leniently; nothing (a warning logged when there is a
// logger) when the file cannot be read or decoded.
std::optional<registry::Registry> MustLoadFacts(std::string_view oru_home,
                                                const foundation::log::BaseLogger* logger);

}  // namespace oru::modeladmin
