// The application record: every service a run builds, reached by the front ends through one
// App, its launch options, and the cell through which callbacks made before the App existed
// reach it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/runtime.h"
#include "app/settings.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "codemode/codemode.h"
#include "foundation/config/config.h"
#include "foundation/config/load.h"
#include "foundation/log/logger.h"
#include "foundation/log/redact.h"
#include "foundation/observability/profiler.h"
#include "foundation/observability/runtime.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/prompt_records.h"
#include "model/capability/capability.h"
#include "model/registry/providers/catalog.h"
#include "model/registry/providers/registry.h"
#include "modeladmin/credentials.h"
#include "modeladmin/service.h"
#include "platform/gist/gist.h"
#include "platform/gitbranch/gitbranch.h"
#include "platform/process/manager.h"
#include "platform/sandbox/manager.h"
#include "platform/syntax/tsengine/engine.h"
#include "platform/security/policy.h"
#include "platform/terminal/terminal.h"
#include "platform/watch/watch.h"
#include "ports/ask_ports.h"
#include "ports/context_adapter.h"
#include "ports/memory_service.h"
#include "ports/session_adapter.h"
#include "store/credentials/resolver.h"
#include "store/database/database.h"
#include "store/database/session_repository.h"
#include "store/database/workspace_repository.h"
#include "store/session/manager.h"
#include "tools/context.h"
#include "tools/deferred/store.h"
#include "tools/registry.h"
#include "tools/sessiontools/sessiontools.h"
#include "workspace/service.h"

namespace oru::app {

namespace config = foundation::config;
namespace st = foundation::standard;

// The launch options; every field may be empty.
struct BootstrapOptions {
  std::string Workspace;        // --cwd / --workspace; empty: the current folder
  std::string ConfigPath;       // --config; replaces the user's and the project's file
  std::string Model;            // provider/model or a bare model id
  std::string Provider;         // wins over the provider part of Model
  std::string ReasoningEffort;  // overrides runtime.reasoning_effort
  std::string SessionDir;       // a separate data folder for this run's sessions
  bool Verbose = false;         // forces log level "debug"
  std::string Mode;             // "tui", "web", "rpc", "json", "acp", "run" or "a2a"
  bool LogToFile = false;       // a log file under the home folder when none is configured
  std::string FactsURL;         // the public model-facts catalogue instead of the built-in one
};

// The --execution-preset of the command line travels in the start-up context under this key;
// an empty value counts as absent.
extern const base::ContextKey<st::ExecutionPreset> kExecutionPresetOverride;
base::Context WithExecutionPresetOverride(const base::Context& ctx, st::ExecutionPreset preset);

inline constexpr size_t kNoticeCapacity = 32;

// Work on a thread of its own that lasts until its context ends or stop is called; stop waits
// for it.
class backgroundTask {
 public:
  backgroundTask(const base::Context& parent, std::function<void(const base::Context&)> fn);
  ~backgroundTask() { stop(); }
  backgroundTask(const backgroundTask&) = delete;
  backgroundTask& operator=(const backgroundTask&) = delete;
  void stop();

 private:
  base::Canceler cancel_;
  std::thread thread_;
};

struct closeStep;
class App;
std::vector<closeStep> closeSteps(App& app, const base::Context& ctx);

// One per process, made by Bootstrap and owned by the caller until Close. Fields of services
// that a run does not have stay empty.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Stops every service once, in order; later calls return the first call's error.
  base::Result<void> Close();

  // A copy of the live configuration.
  config::AppConfig ConfigSnapshot() const;
  uint64_t ConfigRevision() const;
  // Offers a notice without waiting; false when the queue is full.
  bool OfferNotice(std::string text);
  // The cached credential of a provider; the empty state when none is cached.
  modeladmin::CredentialState ProviderCredential(std::string_view provider_id) const;
  void SetProviderCredential(std::string_view provider_id, modeladmin::CredentialState state);
  std::map<std::string, modeladmin::CredentialState> CredentialStatesSnapshot() const;
  // The structured error of a provider whose configured credential could not be resolved;
  // nothing when its credential is fine or the provider is not configured.
  base::Result<void> ProviderCredentialFailure(std::string_view provider_id) const;

  // Accessors of the front ends (controlplane_accessors.cpp).
  // The live configuration and its revision, read together.
  std::pair<config::AppConfig, uint64_t> ConfigStateSnapshot() const;
  // Changes the live configuration in memory and recomputes its revision; change must not read
  // the configuration through another accessor.
  void UpdateConfig(const std::function<void(config::AppConfig&)>& change);
  // Local providers that need no credential.
  static bool ProviderCredentialFree(std::string_view provider_id);
  // Built on first use; null before the database is open.
  workspace::Service* WorkspaceService();
  base::Result<void> BindLaunchWorkspace(const st::SessionID& session);
  base::Result<void> CheckSessionWorkspace(const st::SessionID& session);

  config::AppConfig Config;
  std::string OruHome;
  std::shared_ptr<store::credentials::AggregateResolver> Credentials;
  foundation::log::BaseLogger Logger;
  std::shared_ptr<foundation::log::Logger> AppLogger;
  std::shared_ptr<foundation::log::MemoryRedactor> Redactor;
  std::function<base::Result<void>()> LogCloser;
  std::shared_ptr<model::registry::providers::Registry> Providers;
  std::shared_ptr<model::registry::providers::ProtocolRegistry> Protocols;
  std::shared_ptr<store::database::Database> Database;
  std::shared_ptr<store::session::Manager> Sessions;
  std::shared_ptr<store::database::SessionRepository> SessionRepo;
  std::shared_ptr<store::database::WorkspaceRepository> Workspaces;
  std::shared_ptr<tools::Registry> Tools;
  tools::ToolContext ToolContext;
  std::shared_ptr<tools::sessiontools::Registry> SessionTools;
  std::shared_ptr<model::registry::providers::Catalog> ModelCatalog;
  std::shared_ptr<modeladmin::Service> ModelAdmin;
  std::shared_ptr<model::capability::Manager> Caps;
  std::shared_ptr<agent::runtime::Runtime> Runtime;
  std::shared_ptr<agent::runtime::EventBus> TransientBus;
  foundation::observability::Profiler Profiler;
  foundation::observability::Runtime Observability;
  std::string WorkspaceDir;
  std::string ProjectDir;
  std::string ProjectID;
  std::shared_ptr<platform::security::PolicyStore> SecurityPolicy;
  st::ExecutionPolicySnapshot UserMaximumPolicy;
  std::shared_ptr<platform::sandbox::SandboxManagerImpl> SandboxManager;
  std::shared_ptr<platform::gist::Client> Gists;
  std::string PrivateTemp;
  std::shared_ptr<std::atomic<bool>> MemoryEnabled;
  // Long-term memory; none until its service is built.
  std::shared_ptr<ports::MemoryService> Memory;
  std::shared_ptr<std::atomic<bool>> AutoResizeImages;
  std::string ExplicitConfigPath;
  std::shared_ptr<platform::terminal::Manager> TerminalManager;
  std::shared_ptr<platform::process::Manager> ProcessManager;
  std::shared_ptr<base::Channel<std::string>> Notices;
  std::unique_ptr<platform::gitbranch::Watcher> GitBranch;

  // ---- Code intelligence (code_intelligence.cpp) ----
  std::shared_ptr<platform::syntax::tsengine::Engine> SyntaxEngine;
  std::shared_ptr<codemode::Mode> CodeMode;
  // The launch workspace's code graph when code mode has one.
  std::shared_ptr<platform::codegraph::Runner> CodeGraph;
  std::shared_ptr<codemode::Service> CodeModeSvc;

  bool CodeModeEnabledFor(std::string_view dir);
  st::CodeGraphStatus CodeGraphStatus();
  st::CodeGraphStatus CodeGraphStatusFor(int64_t workspace_id);
  void CloseCodeGraph(int64_t workspace_id);
  void CloseAllCodeGraphs();
  std::shared_ptr<platform::codegraph::Runner> codeGraphRunner(int64_t workspace_id,
                                                               std::string_view dir);
  // The code-mode service; built on first use unless start-up set one.
  codemode::Service& codeModeSvc();

  // ---- Live configuration and provider credentials (live_config.cpp) ----
  // What the command line contributed at launch; a reload from disk applies it again.
  config::StartupOptions Launch;
  std::unique_ptr<platform::watch::Watcher> HotReload;

  config::ZizuVeveConfig ZizuVeveConfig() const;
  config::AutoApproveConfig AutoApproveConfig() const;
  // The folder whose config.yaml receives settings writes.
  std::string TargetConfigOruDir() const;
  bool IsProviderConfigured(std::string_view id) const;
  std::string ProviderCredentialSource(std::string_view id) const;
  base::Result<void> PersistDefaultModel(const base::Context& ctx, std::string_view provider_id,
                                         std::string_view model_id);
  base::Result<void> AdoptModelThinkingLevel(const base::Context& ctx, std::string_view provider_id,
                                             std::string_view model_id);
  base::Result<void> PersistReasoningEffort(const base::Context& ctx,
                                            const st::ReasoningEffort& effort);

  // ---- Model administration delegates (model_admin.cpp) ----
  std::shared_ptr<modeladmin::Service> modelAdmin();
  std::string CustomFactsPath();
  modeladmin::Facts LoadFacts();
  void ApplyFacts(const base::Context& ctx);
  base::Result<int> MigrateLegacyCustomModels(const base::Context& ctx);
  std::vector<modeladmin::ProviderSpec> ProviderSpecs(const base::Context& ctx);
  base::Result<std::string> CustomFactsJSON();
  base::Result<void> SaveCustomFacts(const base::Context& ctx, std::string_view document);
  base::Result<modeladmin::FactsRefreshResult> RefreshBuiltinFacts(const base::Context& ctx);
  std::optional<modeladmin::ModelSuggestion> SuggestModel(std::string_view query,
                                                          std::string_view provider_hint,
                                                          std::string_view endpoint_hint,
                                                          int limit);
  std::vector<st::Model> AvailableModels();
  std::vector<std::shared_ptr<st::Provider>> ProviderList();
  std::optional<st::Model> FindModel(std::string_view provider_id, std::string_view model_id);
  base::Result<st::Model> ResolveModelRef(std::string_view provider_id, std::string_view model_id);
  std::string ModelEndpoint(std::string_view provider_id, std::string_view model_id);
  base::Result<void> syncConfigDefinedProviders(const base::Context& ctx);
  void applyProviderModelOverrides();
  base::Result<void> reconfigureProvider(std::string_view provider_id, std::string_view key);
  base::Result<void> validateDefaultModel(const config::AppConfig& cfg);
  std::string factsBaseURL(std::string_view provider_id, std::string_view configured);
  std::pair<st::ProtocolID, bool> factsProtocol(std::string_view provider_id,
                                                std::string_view configured);
  std::string ProviderAPIKey(const base::Context& ctx, std::string_view provider_id);

  // ---- Workspace and execution-policy delegates (workspace_delegates.cpp) ----
  workspace::Service& workspaceSvc();
  base::Result<std::vector<st::Workspace>> ListWorkspaces();
  base::Result<std::pair<st::Workspace, bool>> EnsureWorkspace(std::string_view dir);
  base::Result<st::Workspace> EnsureDefaultWorkspace();
  base::Result<st::WorkspaceScope> ScopeFor(std::string_view session_id);
  base::Result<st::WorkspaceScope> ExecutionScopeFor(std::string_view session_id);
  base::Result<st::Workspace> WorkspaceFor(int64_t id);
  base::Result<st::Workspace> WorkspaceByPath(std::string_view dir);
  base::Result<void> CheckWorkspaceForNewSession(int64_t id);
  base::Result<void> BindSession(std::string_view session_id, int64_t id);
  base::Result<st::Workspace> RenameWorkspace(int64_t id, std::string_view title);
  base::Result<st::Workspace> SetWorkspaceCollapsed(int64_t id, bool collapsed);
  base::Result<void> DeleteWorkspace(int64_t id);
  base::Result<std::map<std::string, st::WorkspaceRef>> SessionWorkspaces();
  std::string WorkspaceConfigPath(int64_t id);
  base::Result<void> EnsureWorkspaceConfig(int64_t id);
  base::Result<workspace::Settings> WorkspaceSettingsFor(int64_t id);
  base::Result<void> persistWorkspaceExecutionPreset(std::optional<int64_t> id,
                                                     const st::ExecutionPreset& preset);
  std::optional<st::ModelRef> WorkspaceDefaultModel(int64_t id);
  base::Result<st::ExecutionPolicySnapshot> ExecutionPolicyForDir(std::string_view dir,
                                                                  const st::ExecutionPreset& p);
  st::ExecutionPolicySnapshot ExecutionPolicyForScope(const st::WorkspaceScope& scope);
  st::ExecutionPolicySnapshot WorkspacePolicyForPath(std::string_view dir);
  st::ExecutionPreset LaunchWorkspaceExecutionPreset();
  std::vector<config::HookConfig> WorkspaceHooks(std::string_view session_id);
  void ForgetWorkspacePolicies();
  std::vector<std::string> TrustedWorkspaceRoots();
  std::string workspaceRootFor(std::string_view session_id);
  void RememberWorktree(std::string_view session_id, std::string_view dir);
  void ForgetWorktree(std::string_view session_id);
  // The workspace's policy with the session's preset override and extra roots folded in.
  st::ExecutionPolicySnapshot ExecutionPolicyForSession(std::string_view session_id);
  st::ExecutionPreset ExecutionPresetForSession(std::string_view session_id);
  // Per-session overrides, kept in memory only.
  void SetSessionExecutionPreset(std::string_view session_id, const st::ExecutionPreset& preset);
  std::optional<st::ExecutionPreset> SessionExecutionPreset(std::string_view session_id);
  base::Result<void> SetSessionAdditionalRoots(std::string_view session_id,
                                               const std::vector<std::string>& roots);
  void ClearSessionAdditionalRoots(std::string_view session_id);
  std::vector<std::string> SessionAdditionalRoots(std::string_view session_id);

  // ---- Background job notices (job_notices.cpp) ----
  // Wakes the job's session with the notice that the user stopped it; true when delivered.
  bool NotifyProcessStoppedByUser(const base::Context& ctx, const st::ProcessState& state);
  // Hands the process manager the settlement notifier and withdrawer over the runtime.
  void installJobNotices();

  // The deferred-tool store; its activations of a session end with the session.
  std::shared_ptr<tools::deferred::Store> DeferredTools() const { return deferredTools_; }

  // ---- Settings applied in memory (settings.cpp) ----
  // The control plane wrote the same change to the settings file first.
  void ApplySettingsInMemory(SettingsPatch patch);

  // ---- Applying configuration and hot reload (config_apply.cpp, hot_reload.cpp) ----
  // The caller holds reloadMu.
  base::Result<void> applyLoadedConfigLocked(const base::Context& ctx, config::AppConfig cfg);
  // Re-reads the configuration as the launch did and applies it.
  base::Result<void> reloadFromDisk(const base::Context& ctx);
  // The same for the user interfaces' reload.
  base::Result<void> ReloadFromDisk(const base::Context& ctx) { return reloadFromDisk(ctx); }
  void reloadHotConfig();
  // Starts the watcher; none when it cannot be created.
  std::unique_ptr<platform::watch::Watcher> startHotReload();
  // Offers a notice without blocking and logs it.
  void notify(std::string_view text);

 private:
  friend class Assembly;
  friend std::vector<closeStep> closeSteps(App& app, const base::Context& ctx);
  friend base::Result<std::shared_ptr<App>> Bootstrap(const base::Context& ctx,
                                                      BootstrapOptions options);

  mutable std::shared_mutex configMu_;
  std::mutex reloadMu_;
  std::shared_ptr<tools::deferred::Store> deferredTools_;
  std::shared_ptr<ports::SessionAdapter> sessionPorts_;
  std::shared_ptr<ports::AskPorts> askPorts_;
  std::shared_ptr<ports::ContextAdapter> ctxAdapter_;
  uint64_t configRevision_ = 0;
  mutable std::shared_mutex providerCredentialsMu_;
  std::map<std::string, modeladmin::CredentialState> providerCredentials_;
  // The sandbox probe when it runs in the background, stopped before the sandbox closes, with
  // the backend detection it waits for; the background-process reaper, stopped before the
  // process manager closes.
  base::Canceler stopDetection_;
  std::unique_ptr<backgroundTask> sandboxProbe_;
  std::unique_ptr<backgroundTask> reaper_;
  // Services kept alive for the ones above that only borrow them.
  std::vector<std::shared_ptr<void>> keep_;

  std::once_flag modelAdminInit_;
  struct sessionPolicyOverrides;
  std::once_flag sessionPolicyOnce_;
  std::shared_ptr<sessionPolicyOverrides> sessionPolicy_;
  sessionPolicyOverrides& sessionPolicyStore();
  bool additionalRootAllowed(const std::string& dir) const;
  // Migrates legacy custom models, resyncs the configured providers and applies the facts;
  // failures become notices. The caller holds reloadMu.
  void refreshCustomModels(const base::Context& ctx);
  // Stores the policy and drops the cached workspace policies derived from the old one.
  void applyPolicy(const st::ExecutionPolicySnapshot& policy);
  std::once_flag workspaceOnce_;
  std::unique_ptr<workspace::Service> workspaceService_;

  std::once_flag codeModeInit_;

  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
};

// Receives the App once it is assembled and never changes afterwards; callbacks made before
// read it empty and use their start-up values. Callbacks hold the cell itself (it outlives the
// start-up that made it) and the cell only a weak reference to the App, so nothing cycles.
class AppCell {
 public:
  void Set(const std::shared_ptr<App>& app) { app_.store(app); }
  std::shared_ptr<App> Get() const { return app_.load().lock(); }

 private:
  std::atomic<std::weak_ptr<App>> app_;
};

// The configuration files and folders the built-in manuals point to: the run data folder's
// config.yaml and its custom-model folder ("custom"), joined with "/".
st::ConfigPaths configurationPaths(const App& app);

// Builds every service of a run, in order; on failure undoes what it built and says which step
// failed. ctx is the process context: services started here live until it ends or Close.
base::Result<std::shared_ptr<App>> Bootstrap(const base::Context& ctx, BootstrapOptions options);

}  // namespace oru::app
