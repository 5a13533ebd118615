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
#include <utility>
#include <vector>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/runtime.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/logger.h"
#include "foundation/log/redact.h"
#include "foundation/observability/profiler.h"
#include "foundation/observability/runtime.h"
#include "foundation/standard/policy.h"
#include "model/capability/capability.h"
#include "model/registry/providers/catalog.h"
#include "model/registry/providers/registry.h"
#include "platform/process/manager.h"
#include "platform/sandbox/manager.h"
#include "platform/security/policy.h"
#include "modeladmin/credentials.h"
#include "modeladmin/service.h"
#include "ports/ask_ports.h"
#include "ports/context_adapter.h"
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
  std::string PrivateTemp;
  std::shared_ptr<std::atomic<bool>> MemoryEnabled;
  std::shared_ptr<std::atomic<bool>> AutoResizeImages;
  std::string ExplicitConfigPath;
  std::shared_ptr<platform::process::Manager> ProcessManager;
  std::shared_ptr<base::Channel<std::string>> Notices;

 private:
  friend class Assembly;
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
  // Services kept alive for the ones above that only borrow them.
  std::vector<std::shared_ptr<void>> keep_;

  std::once_flag workspaceOnce_;
  std::unique_ptr<workspace::Service> workspaceService_;

  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
};

// Receives the App once it is assembled and never changes afterwards; callbacks made before
// read it empty and use their start-up values.
class AppCell {
 public:
  void Set(std::shared_ptr<App> app) { app_.store(std::move(app)); }
  std::shared_ptr<App> Get() const { return app_.load(); }

 private:
  std::atomic<std::shared_ptr<App>> app_;
};

// Builds every service of a run, in order; on failure undoes what it built and says which step
// failed. ctx is the process context: services started here live until it ends or Close.
base::Result<std::shared_ptr<App>> Bootstrap(const base::Context& ctx, BootstrapOptions options);

}  // namespace oru::app
