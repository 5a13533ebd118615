// The App's delegates to model administration: every front end reaches the service through
// these, never through the service itself.
#include "app/app.h"

namespace oru::app {

// model_admin.cpp: the cached key, else the one the facts name in the environment, else a
// fresh resolution.
std::string providerAPIKey(const App& app, const base::Context& ctx, std::string_view provider_id,
                           const modeladmin::Facts& facts);

// Bootstrap builds the service; an App assembled otherwise gets one on first use whose
// callbacks reach it directly.
std::shared_ptr<modeladmin::Service> App::modelAdmin() {
  // Concurrent first callers wait here until ModelAdmin is set. Service::New must not invoke
  // provider_api_key while it runs, because that callback loads the facts through modelAdmin() and
  // would enter the same call_once again.
  std::call_once(modelAdminInit_, [this] {
    // A service installed beforehand is kept, together with its own callbacks.
    if (ModelAdmin) return;
    // Stored in the App's own member, not just handed to the service, so both use the same
    // protocol registry.
    if (!Protocols) Protocols = modeladmin::DefaultProtocolRegistry();
    // The callbacks capture a bare `this`, so none of them may run after the App is destroyed. The
    // home directory, providers, credentials, logger and redactor are read at this moment and must
    // be set before the first delegate call. The configuration, the target directory and the model
    // catalogue are fetched again on each callback.
    ModelAdmin = modeladmin::Service::New(modeladmin::Deps{
        .oru_home = OruHome,
        .config = [this] { return ConfigSnapshot(); },
        .target_config_dir = [this] { return TargetConfigOruDir(); },
        .providers = Providers,
        .protocols = Protocols,
        .catalog = [this] { return ModelCatalog; },
        .credentials = Credentials,
        .logger = Logger,
        .redactor = Redactor,
        .notify = [this](std::string_view text) { notify(text); },
        .get_credential = [this](std::string_view id) { return ProviderCredential(id); },
        .set_credential = [this](std::string_view id,
                                 modeladmin::CredentialState s) { SetProviderCredential(id, s); },
        .credential_states = [this] { return CredentialStatesSnapshot(); },
        .is_provider_configured = [this](std::string_view id) { return IsProviderConfigured(id); },
        .provider_api_key = [this](const base::Context& ctx,
                                   std::string_view id) { return ProviderAPIKey(ctx, id); },
    });
  });
  return ModelAdmin;
}

// Like the delegates below, this goes through modelAdmin(), so whichever is called first may build
// the service. A delegate that read the ModelAdmin member directly could find it unset in an App
// assembled without Bootstrap.
std::string App::CustomFactsPath() { return modelAdmin()->CustomFactsPath(); }
modeladmin::Facts App::LoadFacts() { return modelAdmin()->LoadFacts(); }
// Makes providers that exist only in the facts available in the provider registry, and a later
// configuration reload has to leave them there.
void App::ApplyFacts(const base::Context& ctx) { modelAdmin()->ApplyFacts(ctx); }
base::Result<int> App::MigrateLegacyCustomModels(const base::Context& ctx) {
  return modelAdmin()->MigrateLegacyCustomModels(ctx);
}
std::vector<modeladmin::ProviderSpec> App::ProviderSpecs(const base::Context& ctx) {
  return modelAdmin()->ProviderSpecs(ctx);
}
base::Result<std::string> App::CustomFactsJSON() { return modelAdmin()->CustomFactsJSON(); }
base::Result<void> App::SaveCustomFacts(const base::Context& ctx, std::string_view document) {
  return modelAdmin()->SaveCustomFacts(ctx, document);
}
base::Result<modeladmin::FactsRefreshResult> App::RefreshBuiltinFacts(const base::Context& ctx) {
  return modelAdmin()->RefreshBuiltinFacts(ctx);
}
std::optional<modeladmin::ModelSuggestion> App::SuggestModel(std::string_view query,
                                                             std::string_view provider_hint,
                                                             std::string_view endpoint_hint,
                                                             int limit) {
  return modelAdmin()->SuggestModel(query, provider_hint, endpoint_hint, limit);
}
// Hands back the service's list as it stands. The RPC adapter narrows its own answer to configured
// providers, so a caller here must do its own filtering if it needs that.
std::vector<st::Model> App::AvailableModels() { return modelAdmin()->AvailableModels(); }
std::vector<std::shared_ptr<st::Provider>> App::ProviderList() {
  return modelAdmin()->ProviderList();
}
std::optional<st::Model> App::FindModel(std::string_view provider_id, std::string_view model_id) {
  return modelAdmin()->FindModel(provider_id, model_id);
}
base::Result<st::Model> App::ResolveModelRef(std::string_view provider_id,
                                             std::string_view model_id) {
  return modelAdmin()->ResolveModelRef(provider_id, model_id);
}
std::string App::ModelEndpoint(std::string_view provider_id, std::string_view model_id) {
  return modelAdmin()->ModelEndpoint(provider_id, model_id);
}
// This and the lower-case delegates below follow the same route as the public ones, so
// configuration code inside the App also works with a service built on first use.
base::Result<void> App::syncConfigDefinedProviders(const base::Context& ctx) {
  return modelAdmin()->SyncConfigDefinedProviders(ctx);
}
void App::applyProviderModelOverrides() { modelAdmin()->ApplyProviderModelOverrides(); }
base::Result<void> App::reconfigureProvider(std::string_view provider_id, std::string_view key) {
  return modelAdmin()->ReconfigureProvider(provider_id, key);
}
base::Result<void> App::validateDefaultModel(const config::AppConfig& cfg) {
  return modelAdmin()->ValidateDefaultModel(cfg);
}
std::string App::factsBaseURL(std::string_view provider_id, std::string_view configured) {
  return modelAdmin()->FactsBaseURL(provider_id, configured);
}
std::pair<st::ProtocolID, bool> App::factsProtocol(std::string_view provider_id,
                                                   std::string_view configured) {
  return modelAdmin()->FactsProtocol(provider_id, configured);
}

// The facts are loaded before the lookup starts, even when a cached key will answer. With
// "sk-cached" in the cache and "sk-env" in the variable the facts name, the result is "sk-cached";
// with an empty cached value it is "sk-env".
std::string App::ProviderAPIKey(const base::Context& ctx, std::string_view provider_id) {
  return providerAPIKey(*this, ctx, provider_id, LoadFacts());
}

}  // namespace oru::app
