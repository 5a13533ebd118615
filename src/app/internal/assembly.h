// The state of one start-up while the App is being built: each step reads what earlier steps
// produced and adds its own part.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/internal/bindings.h"
#include "app/internal/processes.h"
#include "app/internal/stages.h"
#include "platform/sandbox/linux_backend.h"
#include "ports/capability_adapter.h"
#include "ports/model_adapter.h"
#include "tools/diagnostics/diagnostics.h"

namespace oru::app {

class Assembly {
 public:
  Assembly(const base::Context& ctx, BootstrapOptions options)
      : ctx(ctx), cell(std::make_shared<AppCell>()) {
    foundation.options = std::move(options);
  }

  const base::Context& ctx;
  std::shared_ptr<AppCell> cell;
  foundationStage foundation;
  storageStage storage;
  std::shared_ptr<foundation::invariant::Registry> invariants;
  std::shared_ptr<store::database::WorkspaceRepository> workspaces;
  std::string project_id;
  std::shared_ptr<tools::Registry> tools;
  std::string private_temp;
  std::vector<std::string> workspace_roots;
  std::vector<std::string> user_workspace_roots;
  st::ExecutionPolicySnapshot user_maximum;
  std::shared_ptr<platform::security::PolicyStore> policy;
  std::shared_ptr<std::atomic<bool>> memory_enabled;
  std::shared_ptr<std::atomic<bool>> auto_resize_images;
  // Backend detection starts a test command; it runs beside the first steps, on a thread nobody
  // waits for, under a context that a close before its end cancels.
  std::shared_future<platform::sandbox::Detection> detection;
  base::Context detection_ctx = base::Context::Background();
  base::Canceler stop_detection;
  std::shared_ptr<std::jthread> detector;
  std::shared_ptr<platform::sandbox::SandboxManagerImpl> sandbox;
  std::shared_ptr<platform::process::Spawner> spawner;
  std::shared_ptr<platform::terminal::Manager> terminals;
  std::shared_ptr<platform::process::Manager> processes;
  std::shared_ptr<processPorts> process_ports;
  std::unique_ptr<backgroundTask> sandbox_probe;
  std::shared_ptr<ports::AskPorts> ask;
  std::shared_ptr<platform::gist::Client> gists;
  tools::ToolContext base;
  std::shared_ptr<model::registry::providers::Registry> providers;
  std::shared_ptr<model::registry::providers::ProtocolRegistry> protocols;
  std::shared_ptr<tools::deferred::Store> deferred;
  std::shared_ptr<ports::ModelAdapter> model_adapter;
  std::shared_ptr<model::capability::Manager> caps;
  std::shared_ptr<ports::ContextAdapter> context;
  std::shared_ptr<agent::runtime::EventBus> bus;
  foundation::observability::Profiler profiler;
  foundation::observability::Runtime observability;
  agent::runtime::RuntimeConfig runtime_config;
  std::shared_ptr<tools::sessiontools::Registry> session_tools;
  std::shared_ptr<agent::runtime::Runtime> runtime;
  std::shared_ptr<nestedCallPort> nested_calls;  // bound to the runtime once it exists
  // One syntax engine for the whole process: every reader of syntax shares its parse cache and
  // lock.
  std::shared_ptr<platform::syntax::tsengine::Engine> syntax;
  std::shared_ptr<codemode::Mode> code_mode;
  std::vector<std::shared_ptr<void>> keep;

  // Steps, in start-up order.
  base::Result<void> launchWorkspace();
  base::Result<void> makePrivateTempFolder();
  base::Result<void> resolvePolicy();
  void makeSandbox();
  void makeTerminals();
  base::Result<void> probeSandbox();
  void startProcesses();
  void baseToolContext();
  base::Result<void> githubIntegrations();
  void runtimeHooks(App& app);
  void makeCodeMode();
  base::Result<void> registerBuiltinTools();
  void startCodeMode();
  void registerProviders();
  std::shared_ptr<st::Provider> buildProvider(const std::string& id);
  void assembleContext();
  base::Result<void> runtimeStage();
  base::Result<void> assembleRuntime();
  std::shared_ptr<App> makeApp();
  base::Result<void> synchroniseProviders(App& app);
  void codeModeService(const std::shared_ptr<App>& app);
  base::Result<void> workspaceRows(App& app);

  const log::BaseLogger& logger() const { return foundation.Logger; }
  const config::AppConfig& cfg() const { return foundation.Config; }
};

// What the diagnostics decorators ask of code mode: the impact reporter of a working folder's
// graph and the launch graph's syntax problems; nothing while no graph serves.
tools::diagnostics::ImpactSource impactSource(std::shared_ptr<codemode::Mode> mode);
tools::diagnostics::CommandRunnerSource commandRunnerSource(std::shared_ptr<codemode::Mode> mode);

// Model administration over the App's services and credential cache.
std::shared_ptr<modeladmin::Service> newModelAdmin(std::shared_ptr<App> app, std::string facts_url,
                                                   modeladmin::Facts facts);

// The seven providers registered after the catalogue's specs.
const std::vector<model::registry::providers::ProviderSpec>& startupProviderSpecs();

// The configuration's runtime keys over the runtime's built-in defaults.
agent::runtime::RuntimeConfig runtimeSettings(const config::AppConfig& cfg,
                                              const std::string& workspace,
                                              const std::string& project_id);

// The context compiler with its observers: a history cut without a summary is a warning, skill
// candidates dropped for budget an info record.
std::shared_ptr<agent::context::Compiler> newContextCompiler(agent::context::BudgetCalculator calc,
                                                             const log::BaseLogger& logger);

}  // namespace oru::app
