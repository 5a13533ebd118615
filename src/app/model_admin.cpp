// The App's side of model administration: the one service, built on first use, the ports it
// is handed and the provider credential checks.
#include "app/app.h"
#include "foundation/standard/structured_error.h"

namespace oru::app {

std::shared_ptr<modeladmin::Service> App::modelAdmin() {
  std::call_once(modelAdminInit_, [this] {
    if (ModelAdmin) return;
    if (!Protocols) Protocols = modeladmin::DefaultProtocolRegistry();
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
        .get_credential = [this](std::string_view id) { return getProviderCredential(id); },
        .set_credential = [this](std::string_view id,
                                 modeladmin::CredentialState s) { setProviderCredential(id, s); },
        .credential_states = [this] { return credentialStatesSnapshot(); },
        .is_provider_configured = [this](std::string_view id) { return IsProviderConfigured(id); },
        .provider_api_key = [this](const base::Context& ctx,
                                   std::string_view id) { return ProviderAPIKey(ctx, id); },
    });
  });
  return ModelAdmin;
}

std::string App::CustomFactsPath() { return modelAdmin()->CustomFactsPath(); }
modeladmin::Facts App::LoadFacts() { return modelAdmin()->LoadFacts(); }
void App::ApplyFacts(const base::Context& ctx) { modelAdmin()->ApplyFacts(ctx); }
std::vector<modeladmin::ProviderSpec> App::ProviderSpecs(const base::Context& ctx) {
  return modelAdmin()->ProviderSpecs(ctx);
}
base::Result<std::string> App::CustomFactsJSON() { return modelAdmin()->CustomFactsJSON(); }
base::Result<void> App::SaveCustomFacts(const base::Context& ctx, std::string_view document) {
  return modelAdmin()->SaveCustomFacts(ctx, document);
}
std::optional<modeladmin::ModelSuggestion> App::SuggestModel(std::string_view query,
                                                             std::string_view provider_hint,
                                                             std::string_view endpoint_hint,
                                                             int limit) {
  return modelAdmin()->SuggestModel(query, provider_hint, endpoint_hint, limit);
}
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

std::optional<base::Error> App::providerCredentialFailure(std::string_view provider_id) const {
  if (modeladmin::IsLocalProvider(provider_id) || provider_id == "custom") return std::nullopt;
  const modeladmin::CredentialState state = getProviderCredential(provider_id);
  if (!state.source_err) return std::nullopt;
  const std::string source = state.ref ? modeladmin::SourceLabel(*state.ref) : state.source;
  auto err =
      st::NewStructuredError(st::kErrorClassPermanent, "provider.credential_unavailable",
                             fmt::format("provider {} has no usable credential: {} failed: {}",
                                         provider_id, source, state.source_err->Message()),
                             st::kRecoveryFail);
  err.cause = *state.source_err;
  return err.ToError();
}

std::string App::ProviderAPIKey(const base::Context& ctx, std::string_view provider_id) {
  if (std::string cached = getProviderCredential(provider_id).value; !cached.empty()) {
    return cached;
  }
  modeladmin::Facts facts = LoadFacts();
  if (auto it = facts->providers.find(std::string(provider_id)); it != facts->providers.end()) {
    std::string value = modeladmin::FactsEnvCredential(provider_id, it->second.env);
    if (!value.empty()) return value;
  }
  if (Credentials) {
    return modeladmin::ResolveProviderCredential(ctx, *Credentials, provider_id, ConfigSnapshot())
        .value;
  }
  return "";
}

}  // namespace oru::app
