// The live configuration and the provider credential cache of the App, and the persistence of
// a user's model and reasoning choice.
#include "app/app.h"
#include "app/internal/launch.h"
#include "foundation/config/writer.h"
#include "foundation/orupath/orupath.h"
#include "model/registry/snapshot.h"
#include "platform/sandbox/linux_backend.h"

namespace oru::app {

// Returns a copy made under the shared lock, so a later change to the configuration does not reach
// a caller that already holds one.
config::ZizuVeveConfig App::ZizuVeveConfig() const {
  std::shared_lock lk(configMu_);
  return Config.zizuveve;
}

config::AutoApproveConfig App::AutoApproveConfig() const {
  std::shared_lock lk(configMu_);
  return Config.security.approval.auto_approve;
}

std::string App::TargetConfigOruDir() const {
  namespace orupath = foundation::orupath;
  std::string dir = orupath::TargetConfigOruDir(ProjectDir, {OruHome});
  // While a command runs, the sandbox may hold a missing project config.yaml with an empty
  // placeholder; written into, it would stay behind as a project file the user never made.
  if (!ProjectDir.empty() && dir == orupath::Join(ProjectDir, ".oru") &&
      platform::sandbox::IsDenyPlaceholder(orupath::Join(dir, "config.yaml"))) {
    // Asked again with no project directory, so that the choice falls outside the project.
    return orupath::TargetConfigOruDir("", {OruHome});
  }
  return dir;
}

// A usable credential settles it. A built-in provider without one is not configured, even if it is
// registered; any other provider counts as soon as it is registered, since it may need no
// credential.
bool App::IsProviderConfigured(std::string_view id) const {
  if (ProviderCredential(id).configured) return true;
  if (model::registry::Builtin()->providers.contains(std::string(id))) return false;
  return Providers && Providers->Get(id) != nullptr;
}

std::string App::ProviderCredentialSource(std::string_view id) const {
  return ProviderCredential(id).source;
}

namespace {

// The match is exact and case-sensitive: "high" passes, "High" does not.
bool validEffort(const st::ReasoningEffort& effort) {
  for (const char* v : {"off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    if (effort.String() == v) return true;
  }
  return false;
}

}  // namespace

base::Result<void> App::PersistDefaultModel(const base::Context&, std::string_view provider_id,
                                            std::string_view model_id) {
  // No model means no choice to save, which counts as success.
  if (model_id.empty()) return base::Ok();
  const st::ModelRef ref{st::ProviderID(std::string(provider_id)),
                         st::ModelID(std::string(model_id))};
  config::ProjectSettingsPatch patch;
  patch.DefaultModel = ref;
  // A failed write returns here, before anything in memory changes. The lock is taken only
  // afterwards, so readers do not wait for the file.
  ORU_TRY(config::UpdateProjectSettings(TargetConfigOruDir(), std::move(patch)));
  std::unique_lock lk(configMu_);
  Config.default_model = ref;
  // Computed after the change and under the same lock, so the revision matches the configuration
  // it describes.
  configRevision_ = config::CalculateRevision(Config);
  // The user's choice outlasts the launch flags: a reload keeps it instead of the --model.
  Launch.model.clear();
  Launch.provider.clear();
  return base::Ok();
}

// Takes the last value of the model's first non-empty "effort" option: low, medium, high gives
// high. Models that are unknown or cannot reason leave the setting alone.
base::Result<void> App::AdoptModelThinkingLevel(const base::Context& ctx,
                                                std::string_view provider_id,
                                                std::string_view model_id) {
  if (!Providers) return base::Ok();
  auto [model, found] = Providers->Catalog()->Get(provider_id, model_id);
  if (!found || !model.capabilities.reasoning) return base::Ok();
  for (const auto& option : model.capabilities.reasoning_options) {
    if (option.type != "effort" || option.values.empty()) continue;
    const st::ReasoningEffort candidate(option.values.back());
    // The first such option decides; if its last value is not a known level, later options are not
    // tried.
    if (!validEffort(candidate)) return base::Ok();
    // Skips the file write and the runtime update when the level is already in force.
    if (ConfigSnapshot().runtime.reasoning_effort == candidate) return base::Ok();
    return PersistReasoningEffort(ctx, candidate);
  }
  return base::Ok();
}

base::Result<void> App::PersistReasoningEffort(const base::Context&,
                                               const st::ReasoningEffort& effort) {
  // An unknown level is ignored and reported as success, so a caller cannot tell from the result
  // that nothing was saved.
  if (!validEffort(effort)) return base::Ok();
  config::ProjectSettingsPatch patch;
  patch.ReasoningEffort = effort;
  ORU_TRY(config::UpdateProjectSettings(TargetConfigOruDir(), std::move(patch)));
  {
    // The block releases the lock before the runtime is updated, so the two are not held up by
    // each other.
    std::unique_lock lk(configMu_);
    Config.runtime.reasoning_effort = effort;
    configRevision_ = config::CalculateRevision(Config);
    // As with the model, the saved choice takes the place of the launch flag.
    Launch.reasoning.clear();
  }
  if (Runtime) {
    // The runtime has its own configuration, so the new level has to be set there as well.
    Runtime->UpdateConfig([&](agent::runtime::RuntimeConfig& rc) { rc.reasoning_effort = effort; });
  }
  return base::Ok();
}

config::StartupOptions launchOptions(const BootstrapOptions& options,
                                     const std::string& workspace_dir, const base::Context& ctx) {
  config::StartupOptions launch{
      .workspace_dir = workspace_dir,
      .config_file = options.ConfigPath,
      .model = options.Model,
      .provider = options.Provider,
      .verbose = options.Verbose,
      .reasoning = options.ReasoningEffort,
  };
  // The preset comes from the context, not from the options; without one there, the field keeps
  // its default.
  if (const auto* preset = ctx.Value(kExecutionPresetOverride)) {
    launch.execution_preset = preset->String();
  }
  return launch;
}

}  // namespace oru::app
