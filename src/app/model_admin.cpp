// The App's side of model administration: the provider-credential cache the service fills,
// the credential failure a turn reports, and the service's dependency record.
#include <fmt/format.h>

#include "app/internal/assembly.h"
#include "foundation/orupath/orupath.h"
#include "foundation/standard/structured_error.h"
#include "store/credentials/provider_env.h"

namespace oru::app {

// Returns a copy, so the caller holds no lock while using it. An unknown provider gives a default
// state, with an empty key and no error.
modeladmin::CredentialState App::ProviderCredential(std::string_view provider_id) const {
  std::shared_lock lk(providerCredentialsMu_);
  auto it = providerCredentials_.find(std::string(provider_id));
  return it == providerCredentials_.end() ? modeladmin::CredentialState{} : it->second;
}

// Replaces the whole state instead of merging it. Storing a key therefore drops an earlier error,
// and storing an error drops an earlier key.
void App::SetProviderCredential(std::string_view provider_id, modeladmin::CredentialState state) {
  std::unique_lock lk(providerCredentialsMu_);
  providerCredentials_[std::string(provider_id)] = std::move(state);
}

// Copies the map under one lock, so the entries all belong to the same moment.
std::map<std::string, modeladmin::CredentialState> App::CredentialStatesSnapshot() const {
  std::shared_lock lk(providerCredentialsMu_);
  return providerCredentials_;
}

// Success means only that no failure is recorded. A provider that needs no credential passes even
// with a cached error, and one with nothing cached passes as well.
base::Result<void> App::ProviderCredentialFailure(std::string_view provider_id) const {
  if (ProviderCredentialFree(provider_id)) return base::Ok();
  modeladmin::CredentialState state = ProviderCredential(provider_id);
  if (!state.source_err) return base::Ok();
  // The label built from the reference takes precedence, and the stored source text is used only
  // when there is no reference.
  const std::string source = state.ref ? modeladmin::SourceLabel(*state.ref) : state.source;
  st::StructuredError e =
      st::NewStructuredError(st::kErrorClassPermanent, "provider.credential_unavailable",
                             fmt::format("provider {} has no usable credential: {} failed: {}",
                                         provider_id, source, state.source_err->Message()),
                             st::RecoveryAction("fail"));
  // Keeps the original error as the cause, so callers can reach it without parsing the message.
  e.cause = *state.source_err;
  return e.ToError();
}

// The key a provider would use: the cached one, else the one its facts name in the
// environment, else a fresh resolution.
std::string providerAPIKey(const App& app, const base::Context& ctx, std::string_view provider_id,
                           const modeladmin::Facts& facts) {
  // A cached failure has an empty value, so it does not stop the search here.
  std::string key = app.ProviderCredential(provider_id).value;
  if (!key.empty()) return key;
  if (facts) {
    if (auto f = facts->providers.find(std::string(provider_id)); f != facts->providers.end()) {
      key = modeladmin::FactsEnvCredential(provider_id, f->second.env);
      if (!key.empty()) return key;
    }
  }
  // Without a credential store the last step is impossible, and an empty string tells the caller
  // that there is no key.
  if (!app.Credentials) return "";
  return modeladmin::ResolveProviderCredential(ctx, *app.Credentials, provider_id,
                                               app.ConfigSnapshot())
      .value;
}

std::shared_ptr<modeladmin::Service> newModelAdmin(std::shared_ptr<App> app, std::string facts_url,
                                                   modeladmin::Facts facts) {
  // The App holds the service through ModelAdmin, so a strong pointer in these callbacks would
  // form a cycle and neither object would be freed. Each callback locks the weak pointer and
  // returns an empty or default result, or does nothing, once the App is gone.
  std::weak_ptr<App> weak = app;
  modeladmin::Deps d;
  d.oru_home = app->OruHome;
  d.facts_url = std::move(facts_url);
  d.config = [weak] {
    auto a = weak.lock();
    return a ? a->ConfigSnapshot() : config::AppConfig{};
  };
  // The project directory is captured by value, so a target can still be worked out after the App
  // is gone.
  d.target_config_dir = [weak, project = app->ProjectDir] {
    auto a = weak.lock();
    return a ? a->TargetConfigOruDir() : foundation::orupath::TargetConfigOruDir(project, {});
  };
  d.providers = app->Providers;
  d.protocols = app->Protocols;
  // Read on each call, so a replaced ModelCatalog is seen. The provider and protocol registries
  // are the ones held when the service is built.
  d.catalog = [weak]() -> std::shared_ptr<model::registry::providers::Catalog> {
    auto a = weak.lock();
    return a ? a->ModelCatalog : nullptr;
  };
  d.credentials = app->Credentials;
  d.logger = app->Logger;
  d.redactor = app->Redactor;
  d.notify = [weak](std::string_view text) {
    if (auto a = weak.lock()) {
      a->Logger.Info("hot reload notice", log::String("notice", std::string(text)));
      a->OfferNotice(std::string(text));
    }
  };
  d.get_credential = [weak](std::string_view id) {
    auto a = weak.lock();
    return a ? a->ProviderCredential(id) : modeladmin::CredentialState{};
  };
  d.set_credential = [weak](std::string_view id, modeladmin::CredentialState state) {
    if (auto a = weak.lock()) a->SetProviderCredential(id, std::move(state));
  };
  d.credential_states = [weak] {
    auto a = weak.lock();
    return a ? a->CredentialStatesSnapshot() : std::map<std::string, modeladmin::CredentialState>{};
  };
  // A configuration entry is enough even without a key, and so is a cached key without an entry. A
  // cached state that holds only an error does not count.
  d.is_provider_configured = [weak](std::string_view id) {
    auto a = weak.lock();
    if (!a) return false;
    return a->ConfigSnapshot().providers.contains(st::ProviderID(std::string(id))) ||
           !a->ProviderCredential(id).value.empty();
  };
  // Uses the facts passed in at construction, whereas App::ProviderAPIKey loads them on each call.
  d.provider_api_key = [weak, facts](const base::Context& ctx, std::string_view id) {
    auto a = weak.lock();
    return a ? providerAPIKey(*a, ctx, id, facts) : std::string();
  };
  return modeladmin::Service::New(std::move(d));
}

}  // namespace oru::app
