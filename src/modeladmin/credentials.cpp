/*
 * Works out which credential a provider uses and reports the value, its source and whether the
 * provider counts as configured. Local providers are settled by their endpoint alone; others use
 * the config's reference, then a known environment variable, and without either may still pass on
 * a local or private address. A resolved secret is either a plain key or an encoded OAuth
 * credential, which is renewed when due and written back through the same resolver. The lookup by
 * facts-supplied variable names is a separate step for the caller.
 */
#include "modeladmin/credentials.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/netip.h"
#include "base/url.h"
#include "store/credentials/provider_env.h"

namespace oru::modeladmin {

namespace oauth = model::oauth;

namespace {

constexpr std::string_view kLocalEndpoint = "local endpoint";

const base::IPPrefix& sharedAddressSpace() {
  static const base::IPPrefix prefix = *base::IPPrefix::Parse("100.64.0.0/10");
  return prefix;
}

}  // namespace

bool IsLocalProvider(std::string_view id) {
  return id == "vllm" || id == "ollama" || id == "lmstudio" || id == "llama-cpp";
}

// Judges only the text of the host and never looks a name up, so a bare name such as "gpu-box" is
// not keyless.
bool IsKeylessEndpoint(std::string_view base_url) {
  auto url = base::Url::Parse(base_url);
  if (!url) return false;
  std::string host = base::ascii::Lower(url->Host());
  if (host.empty()) return false;
  // Lets the fully qualified form "localhost." match as well.
  if (host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  // Cuts an IPv6 zone, so fe80::1%eth0 is parsed as fe80::1.
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return false;
  const base::IPAddr addr = ip->Unmap();
  return addr.IsLoopback() || addr.IsPrivate() || addr.IsLinkLocal() ||
         sharedAddressSpace().Contains(addr);
}

std::string SourceLabel(const config::SecretRef& ref) {
  if (ref.Source == config::kSourceEnv) return "env:" + ref.Key;
  if (ref.Source == config::kSourceFile) return "file:" + ref.Path;
  if (ref.Source == config::kSourceCommand) return "command:" + ref.Command;
  if (ref.Source == config::kSourceKeyring) return "keyring:" + ref.Service + "/" + ref.Account;
  return ref.Source.String();
}

// Failures are reported inside the returned state, through source or source_err.
CredentialState ResolveProviderCredential(const base::Context& ctx,
                                          config::SecretResolver& resolver,
                                          std::string_view provider_id,
                                          const config::AppConfig& cfg,
                                          const AccountRefresher& refresh) {
  CredentialState state;
  const config::ProviderConfig* entry = nullptr;
  if (auto it = cfg.providers.find(standard::ProviderID(std::string(provider_id)));
      it != cfg.providers.end()) {
    entry = &it->second;
  }
  const std::string base_url = entry ? entry->base_url : "";

  if (IsLocalProvider(provider_id)) {
    if (!base_url.empty()) {
      state.source = kLocalEndpoint;
      state.configured = true;
    } else {
      state.source = "local endpoint not configured";
    }
    return state;
  }

  std::optional<config::SecretRef> ref;
  // A reference in the config wins over the built-in table of variables.
  if (entry && entry->credential) {
    ref = entry->credential;
  } else {
    const auto& vars = store::credentials::ProviderEnvVars();
    if (auto it = vars.find(provider_id); it != vars.end()) {
      ref = config::SecretRef{.Source = config::kSourceEnv, .Key = it->second};
    }
  }
  if (!ref) {
    if (IsKeylessEndpoint(base_url)) {
      state.source = kLocalEndpoint;
      state.configured = true;
    } else {
      state.source = "no credential reference";
    }
    return state;
  }

  const std::string label = SourceLabel(*ref);
  // Filled in before resolving, so a failed lookup still shows which reference was tried.
  state.source = label;
  state.ref = ref;
  state.base_url = base_url;
  auto secret = resolver.Resolve(ctx, *ref);
  if (!secret) {
    state.source_err = secret.error();
    return state;
  }
  // The text must be copied out before the secret is destroyed.
  std::string text = secret->Bytes();
  secret->Destroy();

  // Text that does not decode as an OAuth credential is taken as a plain key.
  if (auto stored = oauth::Decode(text)) {
    base::Result<oauth::Credential> renewed = *stored;
    // An openrouter credential is used as stored, even when due.
    if (oauth::IsDue(*stored, base::Now()) && stored->provider_id.String() != "openrouter") {
      renewed = refresh ? refresh(ctx, base_url, *stored)
                        : base::Result<oauth::Credential>(base::Errorf(
                              "OAuth credential for {} cannot be refreshed", stored->provider_id));
    }
    if (!renewed) {
      // The value stays empty here; the stored token is not used in its place.
      state.source = "OAuth refresh failed: " + renewed.error().Message();
      return state;
    }
    if (renewed->access != stored->access || renewed->refresh != stored->refresh) {
      if (auto* writer = dynamic_cast<config::SecretWriter*>(&resolver)) {
        if (auto encoded = oauth::Encode(*renewed)) {
          // A read-only reference (env, command) cannot keep the renewal; it is renewed again
          // at the next resolution.
          (void)writer->Set(*ref, *encoded);
        }
      }
    }
    state.value = renewed->access;
    state.source = "OAuth account (" + label + ")";
    // An endpoint that comes with the account overrides the configured one.
    if (!renewed->base_url.empty()) state.base_url = renewed->base_url;
    state.account = std::move(*renewed);
  } else {
    state.value = std::move(text);
  }
  // A reference that resolves to empty text still leaves the provider unconfigured.
  state.configured = !state.value.empty();
  return state;
}

// An unset variable gives an empty string. Trailing line breaks are dropped, so "key\r\n" becomes
// "key", but spaces are kept.
std::string FactsEnvCredential(std::string_view provider_id,
                               const std::optional<std::vector<std::string>>& env_names) {
  const std::string name =
      store::credentials::EnvVarFor(provider_id, env_names.value_or(std::vector<std::string>{}));
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  std::string value = v ? v : "";
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  return value;
}

}  // namespace oru::modeladmin
