// The agent runtime's assembly: the context and capability ports, the runtime stage (profiler,
// telemetry, settings) and the runtime with its late-bound callbacks.
#include <fmt/format.h>

#include "agent/runtime/cycle_factories.h"
#include "app/internal/assembly.h"
#include "base/version.h"
#include "foundation/config/trust.h"
#include "foundation/orupath/path.h"
#include "platform/sandbox/exec_policy.h"
#include "tools/spill.h"

namespace oru::app {

namespace rt = agent::runtime;

// Maps the configuration onto the runtime's own struct without any checks, so it relies on cfg
// having been validated. The two callbacks in the struct are added later by assembleRuntime.
rt::RuntimeConfig runtimeSettings(const config::AppConfig& cfg, const std::string& workspace,
                                  const std::string& project_id) {
  rt::RuntimeConfig r;
  const auto& c = cfg.runtime;
  r.working_directory = workspace;
  r.project_id = st::ProjectID(project_id);
  r.reasoning_effort = c.reasoning_effort;
  r.steering_mode = c.steering_mode;
  r.follow_up_mode = c.follow_up_mode;
  r.default_tool_timeout = c.default_tool_timeout;
  r.graceful_timeout = c.graceful_timeout;
  r.compaction_timeout = c.compaction_timeout;
  // With process tools enabled the limit is a fixed 11 minutes and tools.bash_timeout is ignored;
  // a configured 77s applies only when they are disabled.
  r.bash_tool_timeout =
      cfg.tools.process.enabled ? std::chrono::minutes(11) : cfg.tools.bash_timeout;
  r.max_cycles_per_turn = static_cast<int>(c.long_task.max_cycles);
  r.max_wall_time = c.long_task.max_wall_time;
  r.max_tool_calls = static_cast<int>(c.long_task.max_tool_calls);
  r.max_stagnant_cycles = static_cast<int>(c.long_task.stagnation_cycles);
  r.max_repeated_errors = static_cast<int>(c.long_task.repeated_error_limit);
  r.finalization_enabled = c.long_task.finalization;
  r.provider_retry_max_attempts = static_cast<int>(c.provider_retry.max_attempts);
  r.provider_retry_base_delay = c.provider_retry.base_delay;
  r.provider_retry_max_delay = c.provider_retry.max_delay;
  r.provider_retry_jitter = c.provider_retry.jitter;
  r.auto_approve_read = cfg.tools.auto_approve_read;
  const auto& aa = cfg.security.approval.auto_approve;
  r.auto_approve.threshold = aa.threshold;
  // The configuration holds a plain number of seconds, so the unit is attached here.
  r.auto_approve.timeout = std::chrono::seconds(aa.timeout_seconds);
  r.auto_approve.max_consecutive_rejections = static_cast<int>(aa.max_consecutive_rejections);
  for (const auto& h : cfg.tools.hooks) r.hooks.push_back({h.event, h.matcher, h.command});
  // Both switches must be on; use_memories alone does nothing while memory is disabled.
  r.memory_enabled = cfg.memory.enabled && cfg.memory.use_memories;
  r.memory_recall_limit = static_cast<int>(cfg.memory.recall_limit);
  return r;
}

// Builds the model, capability and context ports that assembleRuntime needs. The App does not
// exist yet, so the callbacks reach it through the shared cell and each has an answer for the time
// before it is filled.
void Assembly::assembleContext() {
  // A local share for the lambdas to capture, so that they do not depend on this Assembly staying
  // alive.
  const std::shared_ptr<AppCell> app_cell = cell;
  const st::ModelRef startup_default = cfg().default_model;
  // Asked anew at each call: until the App exists it gives the start-up default, afterwards the
  // default of the App's current configuration.
  auto default_model = [app_cell, startup_default]() -> st::ModelRef {
    if (auto app = app_cell->Get()) return app->ConfigSnapshot().default_model;
    return startup_default;
  };
  model_adapter = ORU_MUST(
      ports::ModelAdapter::New(providers, startup_default, default_model, foundation.Revision));
  model_adapter->SetCredentialFailure([app_cell](const st::ProviderID& id) -> base::Result<void> {
    // Before the App exists there is nobody to ask, so no credential failure is reported.
    if (auto app = app_cell->Get()) return app->ProviderCredentialFailure(id.String());
    return base::Ok();
  });
  // The adapter is passed in two roles, as first and as last argument, and so has to be built
  // before the manager.
  caps = model::capability::NewManager(model_adapter, tools, nullptr, nullptr, model_adapter);
  caps->SetDeferredTools(deferred);
  const auto& c = cfg().context;
  // Skills and MCP are not assembled yet: the prompt names no folders or files of theirs.
  ports::ContextAdapterSettings settings;
  settings.prompt_builder = std::make_shared<rt::SystemPromptBuilder>();
  settings.config_file = foundation::orupath::Join(foundation.OruHome, "config.yaml");
  settings.oru_home = foundation.OruHome;
  settings.workspace_dir = foundation.WorkspaceDir;
  settings.sticky_rule_config = c.sticky_rules;
  settings.compaction = {c.auto_compact, c.soft_threshold, c.hard_threshold, c.emergency_threshold};
  settings.shake = c.shake;
  settings.providers = std::make_shared<providerLookup>(providers);
  settings.redactor = foundation.Redactor;
  settings.notify = [app_cell](const std::string& text) {
    // A notice raised before the App exists is dropped, not queued.
    if (auto app = app_cell->Get()) app->notify(text);
  };
  context = std::make_shared<ports::ContextAdapter>(
      storage.SessionPorts,
      agent::context::BudgetCalculator(c.system_budget_tokens, c.skill_budget_tokens,
                                       c.memory_budget_tokens, c.safety_margin_tokens),
      std::move(settings));
  bus = std::make_shared<rt::EventBus>();
}

// Starts profiling and telemetry, then prepares the settings. It must run before assembleRuntime,
// which adds callbacks to runtime_config; running it afterwards would overwrite them.
base::Result<void> Assembly::runtimeStage() {
  auto prof = foundation::observability::StartFromEnv();
  if (!prof) return prof.error().Wrap("start profiling endpoint");
  profiler = *prof;
  // Success may still mean that nothing was started: an error ends the stage, while an empty
  // handle just skips the message. The telemetry below follows the same pattern.
  if (profiler) {
    logger().Info("profiling endpoint listening", log::String("addr", profiler.Addr()));
  }
  const auto& tracing = cfg().observability.tracing;
  auto telemetry =
      foundation::observability::New(ctx, tracing.enabled, tracing.endpoint, "", base::kVersion);
  if (!telemetry) return telemetry.error().Wrap("initialize observability");
  observability = *telemetry;
  if (observability) {
    logger().Info(
        "observability exporters active",
        log::String("signals", fmt::format("{}", fmt::join(observability.Signals(), ","))));
    // Attached to the logger made by the foundation stage, so that stage must have finished; not
    // every telemetry handle supplies a handler.
    if (auto h = observability.SlogHandler()) foundation.AppLogger->AttachHandler(h);
  }
  runtime_config = runtimeSettings(cfg(), foundation.WorkspaceDir, project_id);
  return base::Ok();
}

// Wires the parts of the earlier steps into one runtime: the ports and the bus come from
// assembleContext, the settings and telemetry from runtimeStage, so both must have run.
base::Result<void> Assembly::assembleRuntime() {
  // Copied to a local, like the policy, project id and workspace below, so that the lambdas own
  // what they use instead of pointing into this Assembly.
  auto tool_registry = tools;
  session_tools = std::make_shared<tools::sessiontools::Registry>(
      [tool_registry](std::string_view name) { return tool_registry->Registered(name); });

  auto policy_store = policy;
  // The store is asked at each call rather than once at assembly. The session is ignored: the same
  // policy store answers for every session.
  runtime_config.execution_policy_provider = [policy_store](const st::SessionID&) {
    return policy_store->Load();
  };
  const std::string pid = project_id;
  runtime_config.project_id_provider = [pid](const st::SessionID&) { return st::ProjectID(pid); };

  const std::string workspace = foundation.WorkspaceDir;
  // The code-mode test: an empty folder is the launch workspace's.
  auto code_mode = [workspace](std::string_view dir) {
    return codemode::CodeModeEnabledFor(dir, workspace);
  };
  // This adapter and the tool resolver below get the same test, so the two cannot disagree on
  // whether code mode applies to a folder.
  auto capabilities = ORU_MUST(ports::CapabilityAdapter::New(caps, code_mode));
  ports::ToolResolver::Options ro;
  ro.tools = tools;
  ro.base = base;
  ro.code_enabled = code_mode;
  ro.overrides = cfg().tools.overrides;
  ro.session_tools = session_tools;
  ro.logger = foundation.AppLogger;
  auto resolver = ORU_MUST(ports::ToolResolver::New(std::move(ro)));

  rt::RuntimeDependencies d;
  d.providers = std::make_shared<providerLookup>(providers);
  d.models = model_adapter;
  d.capabilities = capabilities;
  d.sessions = storage.SessionPorts;
  d.context = context;
  d.tools = resolver;
  d.ask = std::make_shared<askPort>(ask);
  d.session_tools = std::make_shared<sessionToolsPort>(session_tools);
  d.artifacts = storage.Artifacts;
  d.processes = process_ports;
  d.checkpoints = storage.SessionPorts;
  d.transient = bus->AsTransientBus();
  d.observability = observability;
  // Both callbacks above must be set before this line, or the runtime would get its settings
  // without them.
  d.config = runtime_config;
  auto deferred_store = deferred;
  // Unlocked tools are activated in the same store that assembleContext gave to the capability
  // manager, which ties the runtime's unlocking to the manager's view.
  d.on_tools_unlocked = [deferred_store](const st::SessionID& s,
                                         const std::vector<std::string>& names) {
    deferred_store->Activate(s, names);
  };
  d.logger = foundation.Logger;

  rt::ToolRunnerExtras extras;
  extras.execPolicy = std::make_shared<execPolicyPort>(platform::sandbox::ExecPolicy(logger()));
  // Trust is decided when the question is asked and for the folder given, not once for the launch
  // workspace.
  extras.trustedProject = [](const std::string& dir) {
    return config::ProjectTrustDecision(dir).trusted;
  };
  extras.rules = cfg().security.rules;
  extras.spiller = std::make_shared<spillerPort>(tools::NewSpiller(storage.Artifacts));
  d.loop = rt::CycleLoopFactories(nullptr, std::move(extras));

  // The dependencies are moved in, so every field has to be filled before this point and d must
  // not be used after it.
  runtime = std::make_shared<rt::Runtime>(std::move(d));
  // Nested calls need a finished runtime, so they are bound only now, and only where this assembly
  // has them.
  if (nested_calls) nested_calls->Bind(runtime);
  logger().Info("runtime initialized", log::String("component", "bootstrap"));
  return base::Ok();
}

}  // namespace oru::app
