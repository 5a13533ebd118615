// The provider registry at start-up: the known specs, one credential resolution per provider,
// and every provider that has a credential, an account or a keyless local endpoint; after the
// App exists, model administration brings the configured providers and facts in step.
#include "app/internal/assembly.h"

namespace oru::app {

namespace providers_ns = model::registry::providers;

// Built on the first call and kept for the life of the process, so the reference stays valid.
// Bedrock, Azure and Vertex carry no base URL here.
const std::vector<providers_ns::ProviderSpec>& startupProviderSpecs() {
  static const std::vector<providers_ns::ProviderSpec> specs = {
      {st::ProviderID("openai"), "OpenAI", st::ProtocolID("openai-chat-completions"),
       std::string(modeladmin::kOpenAIBaseURL), "", true},
      {st::ProviderID("anthropic"), "Anthropic", st::ProtocolID("anthropic-messages"),
       std::string(modeladmin::kAnthropicBaseURL), "", true},
      {st::ProviderID("google"), "Google Gemini", st::ProtocolID("google-generative-ai"),
       std::string(modeladmin::kGeminiBaseURL), "", false},
      {st::ProviderID("github-copilot"), "GitHub Copilot",
       st::ProtocolID("openai-chat-completions"), "https://api.githubcopilot.com", "", true},
      {st::ProviderID("bedrock"), "Amazon Bedrock", st::ProtocolID("amazon-bedrock"), "", "",
       false},
      {st::ProviderID("azure"), "Azure OpenAI", st::ProtocolID("azure-openai"), "", "", false},
      {st::ProviderID("google-vertex"), "Google Vertex AI", st::ProtocolID("google-vertex"), "", "",
       false},
  };
  return specs;
}

// Returns null after a warning when the build fails, so one misconfigured provider does not end
// the start-up. It needs protocols to be set already.
std::shared_ptr<st::Provider> Assembly::buildProvider(const std::string& id) {
  std::string key = foundation.credentialFor(ctx, id);
  // credentialFor has just filled this entry; without that call, operator[] would insert an empty
  // state.
  const modeladmin::CredentialState& state = foundation.CredentialCache[id];
  modeladmin::InstanceOptions o;
  o.provider_id = st::ProviderID(id);
  o.api_key = key;
  o.account = state.account;
  o.base_url = state.base_url;  // the account's address when it names one
  if (auto it = cfg().providers.find(st::ProviderID(id)); it != cfg().providers.end()) {
    o.config = it->second;
  }
  o.facts = foundation.Facts;
  o.protocols = protocols;
  auto built = modeladmin::Build(o);
  if (!built) {
    logger().Warn("provider build failed; provider not activated",
                  log::String("component", "bootstrap"), log::String("provider", id),
                  log::Err(built.error()));
    return nullptr;
  }
  return *built;
}

// The order matters: specs first, then credentials, then their secrets in the redactor, then the
// protocols, and only then the providers built from all of these.
void Assembly::registerProviders() {
  for (const auto& [id, spec] : providers_ns::BuiltinProviderSpecs()) providers->RegisterSpec(spec);
  for (const auto& spec : startupProviderSpecs()) providers->RegisterSpec(spec);
  const auto specs = providers->ListSpecs();
  for (const auto& spec : specs) foundation.credentialFor(ctx, spec.id.String());
  // A configured provider need not have a spec, so its credential is resolved separately; ids
  // already seen are answered from the cache.
  for (const auto& [id, _] : cfg().providers) foundation.credentialFor(ctx, id.String());
  // Done before the first build, so that a credential quoted in a build error is already known to
  // the redactor.
  for (const auto& [id, state] : foundation.CredentialCache) {
    foundation.Redactor->RegisterSecret(state.value);
  }
  protocols = modeladmin::DefaultProtocolRegistry();

  auto activate = [&](const std::string& id) {
    const std::string key = foundation.credentialFor(ctx, id);
    const auto& state = foundation.CredentialCache[id];
    // An id is skipped only when all three are missing: a key, an account and a local endpoint.
    if (key.empty() && !state.account && !modeladmin::IsLocalProvider(id)) return;
    if (auto p = buildProvider(id)) providers->Register(std::move(p));
  };
  for (const auto& spec : specs) activate(spec.id.String());
  // Picks up configured providers that the first pass did not register; those already in the
  // registry are not built twice.
  for (const auto& [id, _] : cfg().providers) {
    if (!providers->Get(id.String())) activate(id.String());
  }
  logger().Info("provider registry initialized", log::String("component", "bootstrap"),
                log::Int("providers_count", static_cast<int64_t>(providers->List().size())));
}

// Runs once the App and its ModelAdmin exist. The default model is checked last, against what the
// sync, the facts and the overrides have left; a failed sync returns before any of these.
base::Result<void> Assembly::synchroniseProviders(App& app) {
  auto& admin = *app.ModelAdmin;
  ORU_TRY(admin.SyncConfigDefinedProviders(ctx));
  admin.ApplyFacts(base::Context::Background());
  admin.ApplyProviderModelOverrides();
  return admin.ValidateDefaultModel(app.ConfigSnapshot());
}

}  // namespace oru::app
