// The application as the control-plane facade reaches it. The application implements this port;
// an accessor returns null when the application was built without that service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/redact.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/policy.h"
#include "modeladmin/credentials.h"
#include "modeladmin/service.h"
#include "platform/gist/gist.h"
#include "platform/process/manager.h"
#include "ports/memory_service.h"
#include "store/credentials/resolver.h"
#include "store/session/manager.h"
#include "ui/controlplane/services.h"
#include "ui/controlplane/a2a.h"
#include "ui/tui/services.h"

namespace oru::ui::controlplane {

namespace st = foundation::standard;

// A provider as the settings show it.
struct ProviderState {
  std::string id;
  std::string name;
  bool configured = false;
  std::string credential_source;
  bool credential_free = false;
  // The configured credential is one the program stores itself (its key ring entry or file).
  bool managed_credential = false;
};

class App {
 public:
  virtual ~App() = default;

  // Services.
  virtual store::session::Manager* SessionManager() = 0;
  virtual st::QueryService* Queries() = 0;
  virtual bool TurnRunning(const st::SessionID& session) = 0;
  virtual std::shared_ptr<base::Channel<std::string>> NoticeChannel() = 0;
  // Background jobs of this process; null without one.
  virtual platform::process::Manager* ProcessManager() = 0;
  // The checked-out branch of the workspace and the watcher's queue of changes; empty and null
  // without a branch watcher.
  virtual std::string GitBranch() = 0;
  virtual std::shared_ptr<base::Channel<std::string>> BranchUpdates() = 0;

  // The scheduler, browser control, its relay and desktop control; null when not started.
  virtual std::shared_ptr<ScheduleService> ScheduleManager() { return nullptr; }
  virtual std::shared_ptr<BrowserManager> BrowserMgr() { return nullptr; }
  virtual std::shared_ptr<BrowserRelayBackend> BrowserRelay() { return nullptr; }
  virtual std::shared_ptr<ComputerManager> ComputerMgr() { return nullptr; }

  // Paths.
  virtual std::string OruDir() = 0;
  // The folder whose config.yaml receives settings changes.
  virtual std::string TargetConfigOruDir() = 0;
  virtual std::string WorkspaceRootPath() = 0;
  virtual std::string ProjectRootPath() = 0;

  // Configuration.
  virtual std::pair<foundation::config::AppConfig, uint64_t> ConfigStateSnapshot() = 0;
  // The running services take a change the settings file already holds.
  virtual void ApplySettingsInMemory(const tui::SettingsPatch& patch) = 0;
  virtual base::Result<void> ReloadFromDisk(const base::Context& ctx) = 0;

  // Providers and the models of those with a credential, deprecated ones included.
  virtual std::vector<ProviderState> Providers() = 0;
  virtual std::vector<st::Model> Models() = 0;

  // Agent-to-agent networking; null until the application runs an A2A service.
  virtual A2AOperations* A2A() { return nullptr; }

  // Provider credentials. Without a credential store the credential operations are unavailable.
  virtual store::credentials::AggregateResolver* CredentialStore() { return nullptr; }
  // The registry knows the provider: by its definition or a live instance.
  virtual bool ProviderRegistered(const std::string& provider_id) {
    (void)provider_id;
    return false;
  }
  // The protocol of the provider's first catalogue model that names one; empty when none does.
  virtual std::string CatalogProtocol(const std::string& provider_id) {
    (void)provider_id;
    return "";
  }
  virtual void UpdateConfig(const std::function<void(foundation::config::AppConfig&)>& change) {
    (void)change;
  }
  virtual void SetProviderCredentialState(const std::string& provider_id,
                                          modeladmin::CredentialState state) {
    (void)provider_id, (void)state;
  }
  // The credential a configuration gives the provider, resolved afresh.
  virtual modeladmin::CredentialState ResolveProviderCredential(
      const base::Context& ctx, const std::string& provider_id,
      const foundation::config::AppConfig& cfg) {
    (void)ctx, (void)provider_id, (void)cfg;
    return {};
  }
  // Logs never show the value.
  virtual void RegisterSecret(std::string_view value) { (void)value; }
  // Rebuilds the provider from its stored credential state.
  virtual base::Result<void> ReconfigureProvider(const std::string& provider_id) {
    (void)provider_id;
    return {};
  }

  // A fresh download of the public model catalogue, applied when it differs.
  virtual base::Result<modeladmin::FactsRefreshResult> RefreshBuiltinFacts(
      const base::Context& ctx) {
    (void)ctx;
    return base::Error::New("model configuration is unavailable");
  }

  // Session sharing: the gist client (null without one), the folder only this user may enter
  // (empty without one), the redactor that knows the application's secrets (null: only the
  // credential patterns apply) and the policy a session's commands run under.
  virtual std::shared_ptr<platform::gist::Client> GistClient() { return nullptr; }
  virtual std::string PrivateTempDir() { return ""; }
  virtual std::shared_ptr<const foundation::log::Redactor> SecretRedactor() { return nullptr; }
  virtual st::ExecutionPolicySnapshot ExecutionPolicyForSession(const st::SessionID& session) {
    (void)session;
    return CurrentPolicy().value_or(st::ExecutionPolicySnapshot{});
  }

  // Long-term memory; null when the application has none.
  virtual ports::MemoryService* MemorySvc() { return nullptr; }
  virtual foundation::log::BaseLogger Log() { return {}; }

  // Workspaces and sessions.
  virtual base::Result<st::Workspace> WorkspaceByPath(const std::string& dir) = 0;
  virtual base::Result<std::map<std::string, st::WorkspaceRef>> SessionWorkspaces() = 0;
  virtual st::ExecutionPreset LaunchWorkspaceExecutionPreset() = 0;
  virtual base::Result<void> PersistWorkspaceExecutionPreset(const st::ExecutionPreset& p) = 0;
  virtual base::Result<void> BindLaunchWorkspace(const st::SessionID& session) = 0;
  virtual base::Result<void> DeleteSession(const base::Context& ctx, const st::SessionID& id) = 0;
  // Why no OS sandbox protects commands now; empty when one does.
  virtual std::string SandboxReason() = 0;
  // The policy in force now (none without a policy store) and the workspace folder's.
  virtual std::optional<st::ExecutionPolicySnapshot> CurrentPolicy() = 0;
  virtual st::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) = 0;
  // The OS sandbox the policy would run under; an error without a sandbox manager.
  virtual base::Result<std::string> SandboxType(const st::ExecutionPolicySnapshot& policy) = 0;
};

}  // namespace oru::ui::controlplane
