/*
 * Adapts the application object to the interface through which the control plane works. Calls go
 * straight to the live App, and the adapter keeps no state of its own beyond a reference to it.
 * Since parts of the App may be absent, many methods test for the part they need and answer with
 * null, an empty value, success or an error, depending on what their result type can express.
 * Beyond plain forwarding, the code translates settings patches, merges the provider list from
 * several sources and deletes sessions under their writer lock.
 */
#include "app/controlplane_port.h"

#include <set>

#include "app/settings.h"
#include "ui/controlplane/facade.h"

namespace oru::app {

namespace {

namespace cp = ui::controlplane;

// Translates the interface's patch field by field. A setting added to both patch types has to be
// copied here as well, or a change to it is dropped on the way to the running application.
SettingsPatch InMemory(const ui::tui::SettingsPatch& p) {
  SettingsPatch out;
  out.Theme = p.theme;
  out.Mouse = p.mouse;
  out.Scrollbar = p.scrollbar;
  out.Motion = p.motion;
  out.ShowReasoning = p.show_reasoning;
  out.Notifications = p.notifications;
  out.ShowImages = p.show_images;
  out.AutoResizeImages = p.auto_resize_images;
  out.HideThinking = p.hide_thinking;
  out.ConfirmOnQuit = p.confirm_on_quit;
  out.SendKey = p.send_key;
  out.Timestamps = p.timestamps;
  out.AutoCompact = p.auto_compact;
  out.CompactionThreshold = p.compaction_threshold;
  // This field and execution_preset change type, so they are tested before being dereferenced. An
  // unset value leaves the target unset instead of turning into an empty effort or preset.
  if (p.thinking_level) out.ThinkingLevel = st::ReasoningEffort(*p.thinking_level);
  out.ProviderRetryEnabled = p.provider_retry_enabled;
  out.SteeringMode = p.steering_mode;
  out.FollowUpMode = p.follow_up_mode;
  out.DefaultModel = p.default_model;
  if (p.execution_preset) out.ExecutionPreset = st::ExecutionPreset(*p.execution_preset);
  out.MemoryEnabled = p.memory_enabled;
  out.MemoryGenerate = p.memory_generate;
  out.LongTaskFinalization = p.long_task_finalization;
  out.ProcessEnabled = p.process_enabled;
  out.TracingEnabled = p.tracing_enabled;
  out.ScopedModels = p.scoped_models;
  out.BrowserEnabled = p.browser_enabled;
  out.BrowserConfig = p.browser_config;
  out.ComputerConfig = p.computer_config;
  out.SearchMode = p.search_mode;
  // The ZizuVeve key is the facade's: only its key ring reference enters the configuration.
  out.ZizuVeveBaseURL = p.zizuveve_base_url;
  out.ZizuVeveModel = p.zizuveve_model;
  return out;
}

// Holds a plain reference, so the App must outlive the adapter. Parts of the App are looked up at
// each call, not remembered.
class controlPlaneApp : public cp::App {
 public:
  explicit controlPlaneApp(app::App& app) : a_(app) {}

  // The raw pointers returned here and by similar getters stay owned by the App and are null while
  // the part does not exist.
  store::session::Manager* SessionManager() override { return a_.Sessions.get(); }
  ports::MemoryService* MemorySvc() override { return a_.Memory.get(); }
  foundation::log::BaseLogger Log() override { return a_.Logger; }
  st::QueryService* Queries() override { return a_.Runtime ? &a_.Runtime->Queries() : nullptr; }
  // Without a runtime the answer is false, as no turn can be running.
  bool TurnRunning(const st::SessionID& session) override {
    return a_.Runtime && a_.Runtime->TurnRunning(session);
  }
  std::shared_ptr<base::Channel<std::string>> NoticeChannel() override { return a_.Notices; }
  platform::process::Manager* ProcessManager() override { return a_.ProcessManager.get(); }
  std::string GitBranch() override { return a_.GitBranch ? a_.GitBranch->Branch() : ""; }
  // The watcher lives as long as the application, which outlives every front end.
  std::shared_ptr<base::Channel<std::string>> BranchUpdates() override {
    if (!a_.GitBranch) return nullptr;
    // The aliasing constructor is given an empty owner: the pointer tests as non-null and reaches
    // the channel but has no share in its lifetime, so dropping the last copy does not delete a
    // member of the watcher.
    return std::shared_ptr<base::Channel<std::string>>(std::shared_ptr<void>(),
                                                       &a_.GitBranch->Updates());
  }

  std::string OruDir() override { return a_.OruHome; }
  std::string TargetConfigOruDir() override { return a_.TargetConfigOruDir(); }
  std::string WorkspaceRootPath() override { return a_.WorkspaceDir; }
  std::string ProjectRootPath() override { return a_.ProjectDir; }

  std::pair<config::AppConfig, uint64_t> ConfigStateSnapshot() override {
    return a_.ConfigStateSnapshot();
  }
  // The patch is converted first, so the App does not depend on the interface's own patch type.
  void ApplySettingsInMemory(const ui::tui::SettingsPatch& patch) override {
    a_.ApplySettingsInMemory(InMemory(patch));
  }
  base::Result<void> ReloadFromDisk(const base::Context& ctx) override {
    return a_.ReloadFromDisk(ctx);
  }

  // Merges three sources by id, giving one entry per provider, sorted by id because the map is
  // ordered. Credential details are then looked up for each id.
  std::vector<cp::ProviderState> Providers() override {
    std::map<std::string, std::string> names;
    if (a_.ModelAdmin) {
      for (const auto& spec : a_.ProviderSpecs(base::Context::Background())) {
        names[spec.id.String()] = spec.display_name;
      }
      // Live instances come second and overwrite the display name from the specification: a spec
      // "p" named "One" with an instance named "Two" is listed as "Two".
      for (const auto& p : a_.ProviderList()) names[p->ID().String()] = p->Name();
    }
    // One snapshot serves both the names and the credential check below, so a change made
    // meanwhile cannot mix two configurations in one list.
    const auto cfg = a_.ConfigSnapshot();
    // Adds providers known just from the configuration, with their id as name. An existing entry
    // keeps its name, since try_emplace does not overwrite.
    for (const auto& [id, _] : cfg.providers) names.try_emplace(id.String(), id.String());
    std::vector<cp::ProviderState> out;
    for (const auto& [id, name] : names) {
      cp::ProviderState s{.id = id,
                          .name = name,
                          .configured = a_.IsProviderConfigured(id),
                          .credential_source = a_.ProviderCredentialSource(id),
                          .credential_free = app::App::ProviderCredentialFree(id)};
      // The managed flag is worked out only when the configuration has a section for this provider
      // and that section names a credential; otherwise it keeps its default.
      if (auto it = cfg.providers.find(st::ProviderID(id));
          it != cfg.providers.end() && it->second.credential) {
        s.managed_credential = cp::IsOruManagedCredential(*it->second.credential, a_.OruHome);
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<st::Model> Models() override {
    return a_.ModelAdmin ? a_.AvailableModels() : std::vector<st::Model>{};
  }

  store::credentials::AggregateResolver* CredentialStore() override {
    return a_.Credentials.get();
  }
  // Either a specification or a live instance is enough, so a provider that is described but not
  // yet instantiated also counts.
  bool ProviderRegistered(const std::string& provider_id) override {
    return a_.Providers && (a_.Providers->GetSpec(provider_id) || a_.Providers->Get(provider_id));
  }
  std::string CatalogProtocol(const std::string& provider_id) override {
    if (!a_.ModelCatalog) return "";
    // The first listed model of this provider that names a protocol decides. Models without one
    // are passed over, and an empty result means that none was found.
    for (const auto& m : a_.ModelCatalog->List()) {
      if (m.ref.provider_id.String() == provider_id && !m.protocol_id.String().empty()) {
        return m.protocol_id.String();
      }
    }
    return "";
  }
  void UpdateConfig(const std::function<void(config::AppConfig&)>& change) override {
    a_.UpdateConfig(change);
  }
  void SetProviderCredentialState(const std::string& provider_id,
                                  modeladmin::CredentialState state) override {
    a_.SetProviderCredential(provider_id, std::move(state));
  }
  modeladmin::CredentialState ResolveProviderCredential(const base::Context& ctx,
                                                        const std::string& provider_id,
                                                        const config::AppConfig& cfg) override {
    // Without a credential store the result is an empty state, which this return type cannot tell
    // apart from an error.
    if (!a_.Credentials) return {};
    return modeladmin::ResolveProviderCredential(ctx, *a_.Credentials, provider_id, cfg);
  }
  void RegisterSecret(std::string_view value) override {
    if (a_.Redactor) a_.Redactor->RegisterSecret(value);
  }
  base::Result<void> ReconfigureProvider(const std::string& provider_id) override {
    if (!a_.ModelAdmin) return base::Ok();
    // Uses the credential the App holds at this moment, so a new one must be handed to
    // SetProviderCredentialState first. Without model administration there is nothing to
    // reconfigure, and the call succeeds.
    return a_.reconfigureProvider(provider_id, a_.ProviderCredential(provider_id).value);
  }

  base::Result<modeladmin::FactsRefreshResult> RefreshBuiltinFacts(
      const base::Context& ctx) override {
    return a_.RefreshBuiltinFacts(ctx);
  }
  std::shared_ptr<platform::gist::Client> GistClient() override { return a_.Gists; }
  std::string PrivateTempDir() override { return a_.PrivateTemp; }
  std::shared_ptr<const foundation::log::Redactor> SecretRedactor() override { return a_.Redactor; }
  st::ExecutionPolicySnapshot ExecutionPolicyForSession(const st::SessionID& session) override {
    if (!a_.WorkspaceService()) return a_.UserMaximumPolicy;
    return a_.ExecutionPolicyForSession(session.String());
  }

  base::Result<st::Workspace> WorkspaceByPath(const std::string& dir) override {
    // The missing service is reported as an error because the caller expects a workspace and no
    // neutral value could stand for one.
    if (!a_.WorkspaceService()) return base::Error::New("workspace service is unavailable");
    return a_.WorkspaceByPath(dir);
  }
  base::Result<std::map<std::string, st::WorkspaceRef>> SessionWorkspaces() override {
    if (!a_.WorkspaceService()) return base::Error::New("workspace service is unavailable");
    return a_.SessionWorkspaces();
  }
  st::ExecutionPreset LaunchWorkspaceExecutionPreset() override {
    // Here an empty preset stands for the missing service, as the return type has no room for an
    // error.
    return a_.WorkspaceService() ? a_.LaunchWorkspaceExecutionPreset() : st::ExecutionPreset();
  }
  base::Result<void> PersistWorkspaceExecutionPreset(const st::ExecutionPreset& p) override {
    // Without the service the call succeeds and nothing is saved.
    if (!a_.WorkspaceService()) return base::Ok();
    return a_.persistWorkspaceExecutionPreset(std::nullopt, p);
  }
  base::Result<void> BindLaunchWorkspace(const st::SessionID& session) override {
    return a_.BindLaunchWorkspace(session);
  }

  // Deletes in a fixed order: writer lock, stored session, the manager's memory of it, then
  // artifacts. The first two steps can still refuse with the session intact; after that it is gone
  // from the repository, whatever the later steps return.
  base::Result<void> DeleteSession(const base::Context& ctx, const st::SessionID& id) override {
    // An empty id is refused before any lock is taken or any data touched.
    if (id.String().empty()) return base::Error::New("session identifier cannot be empty");
    if (!a_.Sessions || !a_.SessionRepo) return base::Error::New("session store is unavailable");
    auto lock = a_.Sessions->AcquireSessionLock(id);
    if (!lock) return base::Errorf("acquire session writer lock: {}", lock.error());
    // Failing to try the lock and finding it taken are different outcomes. The second means that
    // another holder is using the session, and nothing is deleted.
    if (!lock->acquired) return base::Errorf("app: session is running: {}", id.String());
    // Releases the lock on every way out, including the early return hidden in ORU_TRY. It is
    // created once the lock is known to be held, and a null function is skipped.
    struct Release {
      store::session::ReleaseFunc fn;
      ~Release() {
        if (fn) fn();
      }
    } release{lock->release};
    ORU_TRY(a_.SessionRepo->DeleteSession(ctx, id));
    // A failure here is returned even though the stored session is already deleted, so an error
    // from this method does not prove that the session still exists.
    if (auto forgot = a_.Sessions->ForgetSession(id); !forgot) {
      return base::Errorf("forget session {}: {}", id.String(), forgot.error());
    }
    // Leftover artifacts are logged and do not fail the call, because the session itself has
    // already been removed.
    if (auto removed = a_.Sessions->DeleteArtifacts(id); !removed) {
      a_.Logger.Warn("delete session artifacts", foundation::log::String("session_id", id.String()),
                     foundation::log::String("error", removed.error().Message()));
    }
    return base::Ok();
  }

  std::optional<st::ExecutionPolicySnapshot> CurrentPolicy() override {
    // An empty optional says that there is no policy store, which differs from a store holding a
    // default policy.
    if (!a_.SecurityPolicy) return std::nullopt;
    return a_.SecurityPolicy->Load();
  }
  st::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) override {
    if (!a_.WorkspaceService()) return a_.UserMaximumPolicy;
    return a_.WorkspacePolicyForPath(dir);
  }
  base::Result<std::string> SandboxType(const st::ExecutionPolicySnapshot& policy) override {
    if (!a_.SandboxManager) return base::Error::New("no sandbox manager");
    // ORU_TRY leaves the method with the manager's error; otherwise the type it yields is turned
    // into text.
    return ORU_TRY(a_.SandboxManager->Type(policy)).String();
  }
  std::string SandboxReason() override {
    if (!a_.SandboxManager) return "";
    // An empty text can mean that there is no manager or that the manager gives no reason.
    // SandboxType tells the first case apart by returning an error.
    return a_.SandboxManager->UnavailableReason().value_or("");
  }

 private:
  app::App& a_;
};

}  // namespace

// The caller owns the adapter but not the App, and must destroy the adapter before the App goes
// away.
std::unique_ptr<ui::controlplane::App> NewControlPlaneApp(App& app) {
  return std::make_unique<controlPlaneApp>(app);
}

}  // namespace oru::app
