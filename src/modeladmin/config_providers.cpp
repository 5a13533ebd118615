/*
 * Brings the registered providers and the model catalog in line with the configuration. The
 * provider sync resolves a credential for each configured provider, then reconfigures the
 * registered instance or builds one from config and facts, and finally unregisters those the
 * config no longer names. Model overrides follow the same pattern: apply what is configured, then
 * undo what has gone. Both are meant to be repeated, and the sets and maps kept on the service
 * carry what earlier runs did.
 */
#include "model/registry/resolve.h"
#include "modeladmin/service.h"

namespace oru::modeladmin {

namespace {

// Used where neither the config, the facts nor the model names a protocol.
constexpr std::string_view kChatCompletions = "openai-chat-completions";

// Picks out the one failure that costs a single provider a notice instead of ending the whole
// sync.
bool controlCharError(const base::Error& e) {
  return e.Is(registry::providers::ErrCredentialControlChar());
}

}  // namespace

// Any error other than a control character in a credential returns at once, before the remaining
// providers and the cleanup loops are reached.
base::Result<void> Service::SyncConfigDefinedProviders(const base::Context& ctx) {
  const config::AppConfig cfg = deps_.config();
  Facts facts = LoadFacts();
  for (const auto& [pid, section] : cfg.providers) {
    const std::string& id = pid.String();
    CredentialState state;
    if (deps_.credentials) {
      state = ResolveProviderCredential(ctx, *deps_.credentials, id, cfg, deps_.refresh_account);
    }
    std::optional<registry::Provider> provider_facts = factsProvider(id);
    // The variables named in the facts are tried last, only when the normal resolution gave no
    // value.
    if (state.value.empty() && provider_facts) {
      state.value = FactsEnvCredential(id, provider_facts->env);
    }
    const std::string key = state.value;
    const bool has_account = state.account.has_value();
    // Recorded even for providers that are skipped further down.
    deps_.set_credential(id, state);
    registerSecret(key);

    if (deps_.providers->Get(id)) {
      // With neither key nor account, a registered instance is left as it is. Local providers need
      // no key, so they are still reconfigured.
      if (key.empty() && !has_account && !IsLocalProvider(id)) continue;
      auto rebuilt = ReconfigureProvider(id, key);
      if (!rebuilt) {
        if (!controlCharError(rebuilt.error())) {
          return base::Errorf("reconfigure config provider {}: {}", id, rebuilt.error());
        }
        notify("⚠ provider " + id + " not reconfigured: " + rebuilt.error().Message());
      }
      continue;
    }

    auto [protocol, has_facts] = FactsProtocol(id, section.protocol.String());
    if (protocol.Empty()) protocol = standard::ProtocolID(std::string(kChatCompletions));
    // An instance cannot be built without an endpoint, so an empty result here skips the provider
    // with a notice.
    const std::string base_url = FactsBaseURL(id, section.base_url);
    if (base_url.empty()) {
      notify("⚠ provider " + id +
             " skipped: its facts publish no endpoint for this environment and the config sets "
             "no base_url");
      continue;
    }
    std::string name = id;
    if (provider_facts && !provider_facts->name.empty()) name = provider_facts->name;
    auto instance = deps_.protocols->NewRouted(protocol.String(), ProtocolFactoryOptions{
                                                                      .provider_id = pid,
                                                                      .name = name,
                                                                      .base_url = base_url,
                                                                      .api_key = key,
                                                                      .headers = section.headers,
                                                                      .timeout = section.timeout,
                                                                  });
    if (!instance) {
      if (controlCharError(instance.error())) {
        notify("⚠ provider " + id + " skipped: " + instance.error().Message());
        continue;
      }
      return base::Errorf("construct config provider {} using protocol {}: {}", id, protocol,
                          instance.error());
    }
    std::shared_ptr<standard::Provider> provider = std::move(*instance);
    if (provider_facts) {
      // With no wire names to map, the plain instance is registered unwrapped.
      if (UpstreamNames names = wireNames(*provider_facts); !names.empty()) {
        provider = WireFactsProvider(std::move(provider), std::move(names));
      }
    }
    deps_.providers->Register(std::move(provider));
  }

  // Only ids in the recorded set are candidates, so providers the config never named are not
  // touched. If the set holds a and b and the config now has only a, b is unregistered.
  for (auto it = config_provider_instances_.begin(); it != config_provider_instances_.end();) {
    if (cfg.providers.contains(standard::ProviderID(*it))) {
      ++it;
      continue;
    }
    deps_.providers->Unregister(*it);
    it = config_provider_instances_.erase(it);
  }
  // Any configured provider with an instance counts, whether built in this run or registered
  // before it; skipped ones without an instance stay out.
  for (const auto& [pid, section] : cfg.providers) {
    if (deps_.providers->Get(pid.String())) config_provider_instances_.insert(pid.String());
  }
  return base::Ok();
}

bool Service::ConfigProviderInstance(std::string_view provider_id) const {
  return config_provider_instances_.contains(provider_id);
}

// Does nothing without a catalog. The keys gathered in applied decide afterwards which earlier
// overrides must be undone.
void Service::ApplyProviderModelOverrides() {
  auto cat = catalog();
  if (!cat) return;
  const config::AppConfig cfg = deps_.config();
  std::set<RefKey> applied;
  for (const auto& [pid, section] : cfg.providers) {
    for (const auto& [model_id, override_entry] : section.models) {
      const RefKey key{pid.String(), model_id};
      auto [current, found] = cat->Get(pid.String(), model_id);
      if (found) {
        // Keeps the first saved model. On a later run the catalog returns the overridden one, and
        // saving that would lose the original.
        prev_models_.try_emplace(key, current);
      } else {
        override_created_.insert(key);
      }
      standard::Model base = found ? current : standard::Model{};
      // Set in both cases, because a model new to the catalog starts blank.
      base.ref = standard::ModelRef{pid, standard::ModelID(model_id)};
      standard::Model resolved = standard::ResolveModel(base, section.protocol, override_entry);
      // When neither the model nor its override settles compat, it is derived from the endpoint,
      // with the configured base_url taking precedence over the facts.
      if (!resolved.compat) {
        std::string endpoint = section.base_url;
        if (endpoint.empty()) {
          if (auto facts = factsProvider(pid.String())) {
            endpoint = registry::Resolved(*facts, registry::Model{}).Endpoint();
          }
        }
        const std::string protocol = resolved.protocol_id.Empty() ? std::string(kChatCompletions)
                                                                  : resolved.protocol_id.String();
        resolved.compat =
            registry::CompatForEndpoint(pid.String(), protocol, endpoint, resolved.family);
      }
      cat->Register(std::move(resolved));
      applied.insert(key);
    }
  }
  // Puts back the saved model for each override that has left the config.
  for (auto it = prev_models_.begin(); it != prev_models_.end();) {
    if (applied.contains(it->first)) {
      ++it;
      continue;
    }
    cat->Register(it->second);
    it = prev_models_.erase(it);
  }
  // Must follow the restore loop. A model created by run 1 is found in run 2 and saved as a
  // previous model too; once its override goes, the loop above registers it again and this one
  // removes it.
  for (auto it = override_created_.begin(); it != override_created_.end();) {
    if (applied.contains(*it)) {
      ++it;
      continue;
    }
    cat->Unregister(it->first, it->second);
    it = override_created_.erase(it);
  }
}

}  // namespace oru::modeladmin
