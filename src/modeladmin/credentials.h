// Provider credential resolution: which secret reference a provider's key comes from (the
// configured one, else the provider's standard variable), the key itself, a stored account
// credential renewed when it is close to expiry, and the endpoints that need no key at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/config/secret_value.h"
#include "model/oauth/credential.h"

namespace oru::modeladmin {

namespace config = foundation::config;
namespace standard = foundation::standard;

// A provider's resolved credential.
struct CredentialState {
  std::string value;   // the key to send; empty when there is none
  std::string source;  // where the key came from, or why there is none
  bool configured = false;
  std::optional<base::Error> source_err;
  std::optional<model::oauth::Credential> account;
  std::optional<config::SecretRef> ref;
  std::string base_url;  // configured, replaced by the account's when it names one
};

// Renews an account credential that is due (a credential not due comes back unchanged).
using AccountRefresher = std::function<base::Result<model::oauth::Credential>(
    const base::Context& ctx, std::string_view base_url, const model::oauth::Credential& account)>;

// "vllm", "ollama", "lmstudio" and "llama-cpp": local model servers that need no key.
bool IsLocalProvider(std::string_view provider_id);
// Whether an endpoint is served without a key: localhost, *.localhost, *.local, loopback,
// private, link-local and shared (100.64.0.0/10) addresses.
bool IsKeylessEndpoint(std::string_view base_url);
// "env:NAME", "file:PATH", "command:CMD", "keyring:SERVICE/ACCOUNT", else the source's name.
std::string SourceLabel(const config::SecretRef& ref);

// Never fails: every problem ends up in source or source_err. A due account is renewed with
// refresh and written back under its reference when the resolver can write; without a
// refresher a due account counts as a failed renewal.
CredentialState ResolveProviderCredential(const base::Context& ctx,
                                          config::SecretResolver& resolver,
                                          std::string_view provider_id,
                                          const config::AppConfig& cfg,
                                          const AccountRefresher& refresh = nullptr);

// The key the provider's facts point to in the environment: the variable EnvVarFor picks from
// their env list, trailing CR and LF removed; empty when none is named.
std::string FactsEnvCredential(std::string_view provider_id,
                               const std::optional<std::vector<std::string>>& env_names);

}  // namespace oru::modeladmin
