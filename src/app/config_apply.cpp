// Applying a configuration loaded from disk to the live services.
#include "app/app.h"
#include "app/internal/stages.h"
#include "foundation/orupath/orupath.h"
#include "platform/security/subset.h"

namespace oru::app {

namespace {

constexpr std::string_view kChatCompletions = "openai-chat-completions";

// Orders presets by how much they allow, so two can be compared with <: "full-access" gives 2,
// "auto-approve" or an empty preset 1, the rest 0.
int presetRank(const st::ExecutionPreset& preset) {
  if (preset.String() == "full-access") return 2;
  if (preset.Empty() || preset.String() == "auto-approve") return 1;
  return 0;  // request-approval, and anything unknown counts as the strictest
}

}  // namespace

// The new policy is stored before the workspace policies are dropped, so one worked out again
// afterwards starts from the new policy.
void App::applyPolicy(const st::ExecutionPolicySnapshot& policy) {
  SecurityPolicy->Store(policy);
  if (auto* w = WorkspaceService()) w->ForgetWorkspacePolicies();
}

// Works in two phases. Up to the swap of Config, a failure returns with the stored configuration
// untouched; after it, the new values are pushed to the services, and an error can return with the
// configuration already replaced. The caller must not hold configMu_, which is taken here and
// cannot be locked twice by one thread.
base::Result<void> App::applyLoadedConfigLocked(const base::Context& ctx, config::AppConfig cfg) {
  namespace security = platform::security;
  // Overrides go in before validation, so the values checked are the ones that will be in force.
  cfg = config::ApplyEnvOverrides(std::move(cfg));
  ORU_TRY(config::ValidateAppConfig(cfg));

  auto admin = modelAdmin();
  for (const auto& [pid, section] : cfg.providers) {
    const std::string& id = pid.String();
    // A registered provider that does not come from the configuration is left out of the
    // preflight; unregistered and configuration-defined ones are tried.
    if (Providers && Providers->Get(id) && !admin->ConfigProviderInstance(id)) continue;
    modeladmin::CredentialState state;
    if (Credentials) state = modeladmin::ResolveProviderCredential(ctx, *Credentials, id, cfg);
    auto [protocol, has_facts] = factsProtocol(id, section.protocol.String());
    // Applies when no protocol results for the provider from its facts and its section.
    if (protocol.Empty()) protocol = st::ProtocolID(std::string(kChatCompletions));
    const std::string base_url = factsBaseURL(id, section.base_url);
    if (base_url.empty()) continue;
    // The instance is built just to see whether these settings are accepted, and is then dropped.
    auto probe = Protocols->NewRouted(protocol.String(), {
                                                             .provider_id = pid,
                                                             .name = id,
                                                             .base_url = base_url,
                                                             .api_key = state.value,
                                                             .headers = section.headers,
                                                             .timeout = section.timeout,
                                                         });
    // A control character in the credential does not stop the load here; the loop over the
    // registered providers below turns it into a notice.
    if (!probe && !probe.error().Is(model::registry::providers::ErrCredentialControlChar())) {
      return base::Errorf("preflight config provider {}: {}", id, probe.error());
    }
  }
  ORU_TRY(validateDefaultModel(cfg));

  // The policy and the user's maximum are resolved before anything changes and stored together
  // with the configuration: a later failing step never leaves the old, broader policy in force.
  std::optional<std::pair<st::ExecutionPolicySnapshot, st::ExecutionPolicySnapshot>> policy;
  if (SecurityPolicy) {
    config::StartupOptions launch;
    {
      // The inner block ends the lock before the configuration is read from disk, so other users
      // of configMu_ do not wait for file access.
      std::shared_lock lk(configMu_);
      launch = Launch;
    }
    launch.workspace_dir = WorkspaceDir;
    // For example, an effective "request-approval" (0) under a global "full-access" (2) selects
    // disk.effective below, while equal ranks select disk.global. The choice is a reference into
    // disk, which must therefore stay in scope.
    const config::StartupConfig disk = ORU_TRY(config::LoadStartupConfig(launch));
    // The stricter of the user's own preset and the one in force on disk bounds the session
    // and workspace presets.
    const config::AppConfig& bound = presetRank(disk.effective.security.execution_preset) <
                                             presetRank(disk.global.security.execution_preset)
                                         ? disk.effective
                                         : disk.global;
    security::ProfileOptions options;
    options.workspace_roots = resolveConfiguredPaths(ProjectDir, bound.tools.workspace_roots);
    options.trusted_roots = TrustedWorkspaceRoots();
    options.private_temp = PrivateTemp;
    options.home_dir = foundation::orupath::getPaths().UserHome;
    auto maximum = ORU_TRY(security::ResolvePreset(bound.security.execution_preset,
                                                   config::CalculateRevision(bound), options));
    // The options are reused with the roots of the new configuration; the maximum was already
    // resolved with those of the bound.
    options.workspace_roots = resolveConfiguredPaths(ProjectDir, cfg.tools.workspace_roots);
    auto live = ORU_TRY(security::ResolveWithinUserMaximum(
        cfg.security.execution_preset, config::CalculateRevision(cfg), options, maximum));
    policy.emplace(std::move(maximum), std::move(live));
  }

  {
    // The lock covers just the swap. The policy is applied after its release because the workspace
    // service has a callback that takes configMu_ itself.
    std::unique_lock lk(configMu_);
    Config = cfg;
    if (policy) UserMaximumPolicy = policy->first;
  }
  if (policy) applyPolicy(policy->second);

  for (const auto& provider : Providers ? Providers->List() : decltype(Providers->List()){}) {
    const std::string id = provider->ID().String();
    modeladmin::CredentialState state;
    if (Credentials) state = modeladmin::ResolveProviderCredential(ctx, *Credentials, id, cfg);
    // The key is copied out because the state is moved away on the next line.
    const std::string key = state.value;
    SetProviderCredential(id, std::move(state));
    // Local providers get their credential state recorded but are not reconfigured with a key.
    if (modeladmin::IsLocalProvider(id)) continue;
    auto rekeyed = reconfigureProvider(id, key);
    if (rekeyed) continue;
    if (!rekeyed.error().Is(model::registry::providers::ErrCredentialControlChar())) {
      return rekeyed.error();
    }
    notify("⚠ provider " + id + " not reconfigured: " + rekeyed.error().Message());
  }
  ORU_TRY(syncConfigDefinedProviders(ctx));
  // Overrides come after the sync, so they also reach providers it has just set up.
  applyProviderModelOverrides();

  if (Runtime) {
    Runtime->UpdateConfig([&cfg](agent::runtime::RuntimeConfig& rc) {
      rc.reasoning_effort = cfg.runtime.reasoning_effort;
      rc.steering_mode = cfg.runtime.steering_mode;
      rc.follow_up_mode = cfg.runtime.follow_up_mode;
      // Recall needs both switches: enabled with use_memories off gives false. The MemoryEnabled
      // flag further down follows the first switch alone.
      rc.memory_enabled = cfg.memory.enabled && cfg.memory.use_memories;
      rc.memory_recall_limit = static_cast<int>(cfg.memory.recall_limit);
      // Without the clear, each reload would append the hooks a second time.
      rc.hooks.clear();
      for (const auto& h : cfg.tools.hooks) rc.hooks.push_back({h.event, h.matcher, h.command});
    });
  }
  if (MemoryEnabled) MemoryEnabled->store(cfg.memory.enabled);
  if (AutoResizeImages) AutoResizeImages->store(cfg.tui.auto_resize_images);

  refreshCustomModels(ctx);
  return base::Ok();
}

// Each step is best effort: a failure becomes a notice and the next step still runs. The resync
// repeats the one in applyLoadedConfigLocked, this time after the migration, and there a failure
// ends the load instead.
void App::refreshCustomModels(const base::Context& ctx) {
  if (auto migrated = MigrateLegacyCustomModels(ctx); !migrated) {
    notify("⚠ legacy custom models were not migrated: " + migrated.error().Message());
  }
  if (auto resynced = syncConfigDefinedProviders(ctx); !resynced) {
    notify("⚠ configured providers were not resynced: " + resynced.error().Message());
  }
  ApplyFacts(ctx);
}

}  // namespace oru::app
