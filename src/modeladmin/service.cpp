/*
 * Builds provider instances from a key, a base URL and an optional account, and puts them into or
 * takes them out of the active registry. A call that brings only a new key first reads the stored
 * base URL and account through Deps, then joins the path that takes all values.
 */
#include "modeladmin/service.h"

#include "base/error.h"

namespace oru::modeladmin {

std::shared_ptr<Service> Service::New(Deps deps) {
  return std::shared_ptr<Service>(new Service(std::move(deps)));
}

std::shared_ptr<registry::providers::Catalog> Service::catalog() const {
  return deps_.catalog ? deps_.catalog() : nullptr;
}

void Service::notify(std::string_view text) const {
  if (deps_.notify) deps_.notify(text);
}

void Service::registerSecret(std::string_view value) const {
  // Does nothing without a redactor or for an empty value, so callers need not test for either.
  if (deps_.redactor && !value.empty()) deps_.redactor->RegisterSecret(value);
}

base::Result<void> Service::ReconfigureProvider(std::string_view provider_id,
                                                std::string_view key) {
  const CredentialState state = deps_.get_credential(provider_id);
  return ReconfigureProviderWithAccount(provider_id, key, state.base_url, state.account);
}

base::Result<void> Service::ReconfigureProviderWithAccount(
    std::string_view provider_id, std::string_view key, std::string_view base_url,
    const std::optional<model::oauth::Credential>& account) {
  // An account or a local preset makes an empty key acceptable: "ollama" without a key goes on to
  // be built, while "groq" is removed and the call still succeeds.
  if (key.empty() && !account && !IsLocalProvider(provider_id)) {
    deps_.providers->Unregister(provider_id);
    return base::Ok();
  }
  auto instance = ORU_TRY(BuildProviderInstance(provider_id, key, base_url, account));
  deps_.providers->Register(std::move(instance));
  return base::Ok();
}

base::Result<std::shared_ptr<standard::Provider>> Service::BuildProviderInstance(
    std::string_view provider_id, std::string_view key, std::string_view base_url,
    const std::optional<model::oauth::Credential>& account) {
  // One copy serves the whole build, so the section found below cannot change halfway.
  const config::AppConfig cfg = deps_.config();
  InstanceOptions options{
      .provider_id = standard::ProviderID(std::string(provider_id)),
      .api_key = std::string(key),
      .base_url = std::string(base_url),
      .account = account,
      .facts = LoadFacts(),
      .protocols = deps_.protocols,
  };
  if (auto it = cfg.providers.find(options.provider_id); it != cfg.providers.end()) {
    options.config = it->second;
  }
  return Build(options);
}

}  // namespace oru::modeladmin
