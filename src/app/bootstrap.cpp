// The composition root: builds every service of a run in a fixed order and undoes what it
// built when a step fails.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/internal/assembly.h"
#include "app/internal/launch.h"
#include "base/ascii.h"
#include "base/curl_api.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "platform/sandbox/egress_pool.h"
#include "platform/sandbox/linux_backend.h"
#include "platform/sandbox/spawner.h"
#include "platform/security/subset.h"
#include "tools/bash/services.h"
#include "tools/filetrack/tracker.h"
#include "workspace/service.h"

namespace oru::app {

namespace orupath = foundation::orupath;
namespace fs = std::filesystem;

namespace {

constexpr auto kComponent = "bootstrap";
// Counted from the moment detection has found a usable backend; a stop during this pause ends the
// task before any probe command runs.
constexpr auto kBackgroundProbeDelay = std::chrono::seconds(2);

// mkdtemp replaces the six X's in place, which is why it gets tmpl's own buffer: on success tmpl
// already holds the real folder name.
base::Result<std::string> mkdtempIn(const std::string& dir) {
  std::string tmpl = orupath::Join(dir, "oru-sandbox-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  }
  return tmpl;
}

}  // namespace

// An empty TMPDIR counts as unset and gives /tmp.
std::string systemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Looks for .git in dir and then in each parent: for /a/b it tries /a/b/.git, /a/.git and /.git.
// Either a file or a folder of that name will do, as linked worktrees have a file. An error while
// looking counts as not found.
bool inGitWorkTree(const std::string& dir) {
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return true;
    // The parent of the root is the root itself, so without this break an absolute path would loop
    // for ever. A relative path ends at the empty path instead.
    if (p == p.root_path()) break;
  }
  return false;
}

// Tries the system temp first and ORU_HOME/tmp second. The second field of the result is set only
// when the fallback was used and holds the reason the system temp failed, so the caller can warn;
// when both fail, the error is about the fallback.
base::Result<privateTemp> makePrivateTemp(const std::string& system_tmp,
                                          const std::string& oru_home) {
  // mkdtemp makes a fresh 0700 folder that no other user can have created first.
  auto made = mkdtempIn(system_tmp);
  if (made) return privateTemp{*made, std::nullopt};
  const std::string fallback = orupath::Join(oru_home, "tmp");
  std::error_code ec;
  fs::create_directories(fallback, ec);
  // create_directories leaves the mode to the umask and does not touch a folder that already
  // exists, so 0700 is set explicitly each time.
  if (ec || ::chmod(fallback.c_str(), 0700) != 0) {
    base::Error second = ec ? base::Error::New(ec.message())
                            : base::Errorf("chmod {}: {}", fallback, std::strerror(errno));
    return base::Errorf("create private sandbox temp: {} (system temp also unavailable: {})",
                        made.error(), second);
  }
  auto inside = mkdtempIn(fallback);
  if (!inside) return inside.error().Wrap("create private sandbox temp");
  return privateTemp{*inside, made.error()};
}

// Sets project_id, which baseToolContext and makeApp hand on. Only a missing workspace directory
// stops start-up here; other database errors are passed over, and workspaceRows logs them if they
// persist.
base::Result<void> Assembly::launchWorkspace() {
  auto bg = base::Context::Background();
  const std::string& dir = foundation.WorkspaceDir;
  auto ensured = workspaces->EnsureWorkspace(bg, dir);
  if (!ensured && ensured.error().Is(store::database::ErrWorkspaceDirectoryMissing())) {
    return base::Errorf("workspace directory does not exist: {}", dir);
  }
  // This call supplies the row whose id becomes the project id. If it fails, the id is derived
  // from the project path instead, so project_id is filled in either way.
  auto again = workspaces->EnsureWorkspace(bg, dir);
  project_id = again ? std::to_string(again->first.id)
                     : st::LegacyProjectIDForPath(foundation.ProjectDir).String();
  return base::Ok();
}

// Must come before resolvePolicy and makeSandbox, which both read private_temp.
base::Result<void> Assembly::makePrivateTempFolder() {
  auto made = makePrivateTemp(systemTempDir(), foundation.OruHome);
  if (!made) return made.error();
  private_temp = made->path;
  if (made->system_error) {
    logger().Warn("system temp unavailable; the private sandbox temp fell back to ORU_HOME",
                  log::String("component", kComponent),
                  log::String("system_temp_error", made->system_error->Message()),
                  log::String("private_temp", private_temp));
  }
  return base::Ok();
}

// Works out two policies: user_maximum, from the user's own config alone, and the effective one,
// from the merged config held within that maximum. Project settings can therefore change the
// preset and the roots but not go beyond what the user's config grants.
base::Result<void> Assembly::resolvePolicy() {
  namespace security = platform::security;
  // Both root lists are resolved against the same ProjectDir, so the comparison further down
  // compares like with like.
  workspace_roots = resolveConfiguredPaths(foundation.ProjectDir, cfg().tools.workspace_roots);
  user_workspace_roots =
      resolveConfiguredPaths(foundation.ProjectDir, foundation.UserConfig.tools.workspace_roots);
  const auto trusted = workspace::TrustedWorkspaceRootsFrom(ctx, workspaces.get());

  security::ProfileOptions user_options;
  user_options.workspace_roots = user_workspace_roots;
  user_options.trusted_roots = trusted;
  user_options.private_temp = private_temp;
  user_options.home_dir = foundation.UserHome;
  auto maximum =
      security::ResolvePreset(foundation.UserConfig.security.execution_preset,
                              config::CalculateRevision(foundation.UserConfig), user_options);
  if (!maximum) return maximum.error().Wrap("resolve user maximum policy");
  user_maximum = *maximum;

  // The user's own preset over the user's own roots resolves to the maximum itself, which lies
  // within itself: only its revision differs.
  if (cfg().security.execution_preset == foundation.UserConfig.security.execution_preset &&
      workspace_roots == user_workspace_roots) {
    st::ExecutionPolicySnapshot same = user_maximum;
    // The maximum keeps the revision calculated from the user config, while the policy in force
    // must carry the revision of the whole loaded configuration.
    same.policy_revision = foundation.Revision;
    policy = security::NewPolicyStore(same);
    return base::Ok();
  }
  security::ProfileOptions options = user_options;
  // Apart from the roots, the options are those of the maximum: same trusted roots, private temp
  // and home.
  options.workspace_roots = workspace_roots;
  auto snapshot = security::ResolveWithinUserMaximum(cfg().security.execution_preset,
                                                     foundation.Revision, options, user_maximum);
  if (!snapshot) return snapshot.error().Wrap("resolve execution policy");
  policy = security::NewPolicyStore(*snapshot);
  return base::Ok();
}

// Builds the egress pool, the manager that uses it and the spawner over that manager, in this
// order because each needs the one before. The pool's runtime files go under private_temp, so that
// folder must exist by now.
void Assembly::makeSandbox() {
  namespace sandbox_ns = platform::sandbox;
  sandbox_ns::EgressPoolOptions eo;
  eo.runtime_dir = private_temp;
  auto pool = std::make_shared<sandbox_ns::DefaultEgressPool>(eo);
  const auto& sb = cfg().sandbox;
  if (!sb.IsZero() && !sb.credentials.env_vars.empty()) {
    std::map<std::string, std::string> modes;
    for (const auto& [name, mode] : sb.credentials.env_vars) {
      // Modes are normalised before they reach the pool: " ABC " in the config arrives as "abc".
      // The variable names keep their spelling.
      modes[name] = base::ascii::Lower(base::ascii::TrimSpace(mode));
    }
    pool->SetCredentials(std::move(modes), sb.credentials.extract, sb.credentials.inject_hosts);
  }
  sandbox_ns::ManagerOptions mo;
  mo.logger = logger();
  // Detection starts bwrap once; nothing before the first command needs its answer.
  mo.detect = [found = detection] {
    // Blocks until the detection thread has its answer. The future is shared, so this may run more
    // than once and beside the wait in probeSandbox.
    const sandbox_ns::Detection& d = found.get();
    return std::make_pair(d.backend, d.reason);
  };
  mo.egress = pool;
  sandbox = sandbox_ns::NewSandboxManager(std::move(mo));
  // Closes the loop between the two: the manager was given the pool, and the pool now gets a plain
  // pointer to the manager's violations, which exist only once the manager does.
  pool->SetViolations(&sandbox->Violations());
  spawner = sandbox_ns::NewSandboxSpawner(sandbox);
}

// The manager gets a bare pointer to the spawner, so makeSandbox must have run and the spawner
// must outlive the terminals; makeApp puts it in keep for that reason.
void Assembly::makeTerminals() {
  terminals = std::make_shared<platform::terminal::Manager>(spawner.get());
}

// Logs the sandbox's preflight warnings.
void logPreflight(platform::sandbox::SandboxManagerImpl& sandbox, const log::BaseLogger& logger) {
  for (const auto& w : sandbox.Warnings()) {
    logger.Warn("sandbox preflight: " + w.check, log::String("component", kComponent),
                log::String("warning", w.warning));
  }
}

// Records the failure on the sandbox itself, so later users of it see the reason, and tells the
// user which setting turns this warning into a refused start.
void markUnavailable(platform::sandbox::SandboxManagerImpl& sandbox, const log::BaseLogger& logger,
                     const base::Error& err, std::string_view message) {
  sandbox.MarkUnavailable(err.Message());
  logger.Warn(message, log::String("component", kComponent), log::String("reason", err.Message()),
              log::String("hint",
                          "set sandbox.fail_if_unavailable: true to refuse startup "
                          "instead"));
}

// Either checks the sandbox now and returns its error, or starts sandbox_probe and returns success
// at once. In the second case a failure ends as a mark on the sandbox and a warning, never as an
// error from here.
base::Result<void> Assembly::probeSandbox() {
  const st::ExecutionPolicySnapshot snapshot = policy->Load();
  // A profile that requires a managed sandbox always fails fast. fail_if_unavailable counts only
  // below full access: with the full-access preset and the setting true, the check still runs in
  // the background unless the profile requires the sandbox.
  const bool fail_fast = snapshot.permission_profile.require_managed_sandbox ||
                         (cfg().security.execution_preset != st::kExecutionPresetFullAccess &&
                          cfg().sandbox.fail_if_unavailable);
  if (fail_fast) {
    // Type waits for detection, so on this path start-up pays for both the bwrap start and the
    // probe's commands.
    ORU_TRY(sandbox->Type(snapshot));
    ORU_TRY(sandbox->Probe(ctx, snapshot));
    logPreflight(*sandbox, logger());
    return base::Ok();
  }
  // When a failure would not stop start-up it only marks the sandbox, so the check runs in the
  // background: detection (a bwrap start) stays off the way to the first model request. The
  // probe runs real commands (a few hundred milliseconds), after a pause that spares short runs
  // (management commands, a run closed at once) the cost of starting and killing it.
  sandbox_probe = std::make_unique<backgroundTask>(
      ctx, [sandbox = sandbox, snapshot, logger = logger(), found = detection,
            detection = detection_ctx](const base::Context& probe_ctx) {
        // Type waits for the detection, which Close cancels but does not wait for.
        while (found.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          // Waiting in steps of 2 ms rather than on the future lets a stop of this task take
          // effect even while detection is still running.
          if (probe_ctx.WaitFor(std::chrono::milliseconds(2))) return;
        }
        if (auto t = sandbox->Type(snapshot); !t) {
          if (detection.Done()) return;  // detection stopped by Close: no verdict
          markUnavailable(*sandbox, logger, t.error(),
                          "sandbox backend unavailable; commands run with policy-only enforcement");
          logPreflight(*sandbox, logger);
          return;
        }
        if (probe_ctx.WaitFor(kBackgroundProbeDelay)) return;
        auto p = sandbox->Probe(probe_ctx, snapshot);
        if (probe_ctx.Done()) return;  // stopped by Close: no verdict
        if (!p) {
          markUnavailable(*sandbox, logger, p.error(),
                          "sandbox unavailable; commands run with policy-only enforcement");
        }
        logPreflight(*sandbox, logger);
      });
  return base::Ok();
}

// Leaves processes null when the feature is off; runtimeHooks and makeApp test for that. Needs the
// spawner from makeSandbox and the session ports from the storage stage.
void Assembly::startProcesses() {
  if (!cfg().tools.process.enabled) return;
  platform::process::Config pc;
  pc.max_concurrent = static_cast<int>(cfg().tools.process.max_concurrent);
  pc.output_limit = tools::kDefaultInlineLimit;
  auto recorder = std::make_shared<processRecorder>(storage.SessionPorts);
  processes = std::make_shared<platform::process::Manager>(ctx, spawner.get(), recorder.get(), pc);
  // The manager borrows the recorder; it lives as long as the App.
  keep.push_back(recorder);
  process_ports = std::make_shared<processPorts>(processes);
  base.processes = tools::bash::NewProcessService(processes);
}

// Picks one token: the configured credential if it resolves to something other than blanks, else
// GITHUB_TOKEN, else GH_TOKEN. A credential that fails to resolve is logged and does not stop
// start-up; a client that cannot be created does.
base::Result<void> Assembly::githubIntegrations() {
  std::string token;
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      token = v;
      break;
    }
  }
  // Registered even if the configured credential replaces it below, since the value stays in the
  // environment and could still turn up in output.
  foundation.Redactor->RegisterSecret(token);
  if (cfg().github.token && foundation.Credentials) {
    auto resolved = foundation.Credentials->Resolve(ctx, *cfg().github.token);
    if (!resolved) {
      logger().Warn(
          "github.token credential could not be resolved; falling back to "
          "GITHUB_TOKEN/GH_TOKEN",
          log::String("component", kComponent), log::Err(resolved.error()));
    } else {
      // Copied out before Destroy, after which the resolved credential must not be read.
      std::string value = resolved->Bytes();
      resolved->Destroy();
      // A blank credential counts as none, so the environment's token stays in use. Secrets are
      // registered with the redactor before the client gets them.
      if (!base::ascii::TrimSpace(value).empty()) {
        foundation.Redactor->RegisterSecret(value);
        token = std::move(value);
      }
    }
  }
  gists = ORU_TRY(platform::gist::Client::NewClient(cfg().github.api_url, token));
  return base::Ok();
}

// The process manager borrows the stopper. It is kept in the App's own list, not in this object's
// keep, because makeApp has already copied that one; hence this must run after makeApp.
void Assembly::runtimeHooks(App& app) {
  if (!processes) return;
  auto stopper = std::make_shared<agentStopper>(runtime);
  processes->SetAgentStopper(stopper.get());
  app.keep_.push_back(stopper);
}

// Fills the tool context that makeApp later copies into the App. It reads the policy, terminals,
// sandbox and project id, so the steps that set those must come first.
void Assembly::baseToolContext() {
  // These two flags are shared atomics because the App gets the same objects in makeApp: a change
  // made there is seen by whoever holds the pointer, with no rebuilding of the tool context.
  memory_enabled = std::make_shared<std::atomic<bool>>(cfg().memory.enabled);
  auto_resize_images = std::make_shared<std::atomic<bool>>(cfg().tui.auto_resize_images);
  ask = std::make_shared<ports::AskPorts>(storage.SessionPorts);
  tools::ToolContext& t = base;
  t.code_enabled = inGitWorkTree(foundation.WorkspaceDir);
  t.work_dir = foundation.WorkspaceDir;
  t.workspace_roots = workspace_roots;
  t.artifact_resolver = storage.Artifacts;
  t.terminals = tools::bash::NewTerminalService(terminals);
  t.exec_service = tools::bash::NewSandboxService(sandbox);
  t.artifact_inline_limit = tools::kDefaultInlineLimit;
  t.bash_timeout = cfg().tools.bash_timeout;
  t.search_engine = cfg().tools.search_engine;
  // The policy as it stands at this step; the App itself gets the store, through SecurityPolicy.
  t.execution_policy = policy->Load();
  t.auto_resize_images = auto_resize_images;
  t.project_id = project_id;
  t.file_tracker = std::make_shared<tools::filetrack::Tracker>();
  t.ask = ask;
  t.todos = storage.SessionPorts;
  t.goal = storage.SessionPorts;
  t.deliverables = storage.SessionPorts;
  t.path_access = std::make_shared<securityPathAccess>();
}

// Hands what the earlier steps built to the App. Most members are copied, so this object still
// holds them until Bootstrap returns; the sandbox probe is moved and belongs to the App alone
// afterwards.
std::shared_ptr<App> Assembly::makeApp() {
  auto app = std::make_shared<App>();
  App& a = *app;
  a.Config = cfg();
  a.configRevision_ = foundation.Revision;
  a.OruHome = storage.DataDir;
  a.Credentials = foundation.Credentials;
  a.Logger = foundation.Logger;
  a.AppLogger = foundation.AppLogger;
  a.Redactor = foundation.Redactor;
  a.LogCloser = foundation.LogCloser;
  a.Providers = providers;
  a.Protocols = protocols;
  a.providerCredentials_ = foundation.CredentialCache;
  a.Database = storage.Database;
  a.Sessions = storage.Sessions;
  a.SessionRepo = storage.SessionRepo;
  a.Workspaces = workspaces;
  a.Tools = tools;
  a.ToolContext = base;
  a.SessionTools = session_tools;
  a.deferredTools_ = deferred;
  a.ModelCatalog = providers ? providers->Catalog() : nullptr;
  a.Caps = caps;
  a.Runtime = runtime;
  a.TransientBus = bus;
  a.Profiler = profiler;
  a.Observability = observability;
  a.WorkspaceDir = foundation.WorkspaceDir;
  a.ProjectDir = foundation.ProjectDir;
  a.ProjectID = project_id;
  a.SecurityPolicy = policy;
  a.SandboxManager = sandbox;
  a.Gists = gists;
  a.TerminalManager = terminals;
  a.ProcessManager = processes;
  keep.push_back(spawner);  // the terminal and process managers borrow it
  a.stopDetection_ = stop_detection;
  a.sandboxProbe_ = std::move(sandbox_probe);
  if (processes) {
    a.reaper_ = std::make_unique<backgroundTask>(
        ctx, [processes = processes](const base::Context& reap_ctx) {
          // WaitFor returns true when the task is stopped and false when the time is up, so the
          // first reap comes 15 minutes after start and a stop ends the loop without waiting out
          // the interval.
          while (!reap_ctx.WaitFor(std::chrono::minutes(15))) {
            processes->Reap(base::RealClock().Now());
          }
        });
  }
  a.UserMaximumPolicy = user_maximum;
  a.PrivateTemp = private_temp;
  a.MemoryEnabled = memory_enabled;
  a.AutoResizeImages = auto_resize_images;
  a.ExplicitConfigPath = foundation.options.ConfigPath.empty()
                             ? ""
                             : orupath::ExpandHome(foundation.options.ConfigPath);
  a.sessionPorts_ = storage.SessionPorts;
  a.askPorts_ = ask;
  a.ctxAdapter_ = context;
  a.Notices = std::make_shared<base::Channel<std::string>>(kNoticeCapacity);
  a.Launch = launchOptions(foundation.options, foundation.WorkspaceDir, ctx);
  keep.push_back(invariants);
  keep.push_back(detector);
  // Copied only after the last push above: anything added to keep later would not be held by the
  // App.
  a.keep_ = keep;
  // Set after the fields above are filled, so that whoever reaches the App through cell finds them
  // in place.
  cell->Set(app);
  return app;
}

// Repeats the registration now that the App exists. A directory that has vanished since
// launchWorkspace still stops start-up; other failures, and those of the default workspace, are
// only logged.
base::Result<void> Assembly::workspaceRows(App&) {
  auto bg = base::Context::Background();
  auto ensured = workspaces->EnsureWorkspace(bg, foundation.WorkspaceDir);
  if (!ensured) {
    if (ensured.error().Is(store::database::ErrWorkspaceDirectoryMissing())) {
      return base::Errorf("workspace directory does not exist: {}", foundation.WorkspaceDir);
    }
    logger().Warn("workspace registration failed", log::Err(ensured.error()));
  }
  if (auto d = workspaces->EnsureDefaultWorkspace(bg); !d) {
    logger().Warn("default workspace registration failed", log::Err(d.error()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<App>> Bootstrap(const base::Context& ctx, BootstrapOptions options) {
  // Declared before the cleanup stack and the guard, and so destroyed after them: cleanup steps
  // that refer to s still find it whole on failure.
  Assembly s(ctx, std::move(options));
  base::curl::Preload();  // the model requests need it; it loads beside the steps below
  // Not the caller's context: a start-up deadline must not leave the sandbox undetected.
  std::tie(s.detection_ctx, s.stop_detection) = base::WithCancel(base::Context::Background());
  std::packaged_task<platform::sandbox::Detection()> detect([detect_ctx = s.detection_ctx] {
    platform::sandbox::LinuxBackendOptions o;
    o.ctx = detect_ctx;
    o.remember = true;
    return platform::sandbox::DetectLinuxBackend(o);
  });
  s.detection = detect.get_future().share();
  // Joined by whoever lets go of it last (the App, or this function on failure), after Close
  // or the failure path cancelled it: a thread still running at exit would race the static
  // destructors.
  s.detector = std::make_shared<std::jthread>(std::move(detect));
  cleanupStack cleanup;
  bool ok = false;
  // Runs the cleanup on every way out that leaves ok false, including the early returns hidden in
  // ORU_TRY and exceptions. Each step below pushes its undo only after it has succeeded.
  struct runOnFailure {
    cleanupStack& stack;
    bool& ok;
    ~runOnFailure() {
      if (!ok) stack.run();
    }
  } guard{cleanup, ok};
  // Cancelling comes before s lets go of the detector, whose jthread joins on destruction; without
  // it a failed start would wait for detection to finish by itself.
  cleanup.push([stop = s.stop_detection] { stop(); });

  ORU_TRY(loadFoundationStage(ctx, s.foundation));
  // The catalogue is built from the facts the foundation stage installed and needs nothing of
  // the steps in between.
  auto registry = std::async(std::launch::async,
                             [] { return model::registry::providers::NewRegistry(); });
  s.storage = ORU_TRY(loadStorageStage(ctx, s.foundation.ProjectDir, s.foundation.OruHome,
                                       s.foundation.Logger, s.foundation.options, s.cfg()));
  cleanup.push([db = s.storage.Database] { (void)db->Close(); });
  cleanup.push([sessions = s.storage.Sessions] { (void)sessions->CloseAll(); });

  s.invariants = installedInvariants();
  // Installed before any later step uses the sessions; makeApp keeps the invariants object alive
  // with the App.
  installInvariants(*s.storage.Sessions, s.invariants);
  s.workspaces = std::make_shared<store::database::WorkspaceRepository>(s.storage.Database->DB());
  ORU_TRY(s.launchWorkspace());

  s.tools = tools::NewRegistry();
  ORU_TRY(s.makePrivateTempFolder());
  // Takes its own copy of the path and ignores errors, since a failed removal must not hide the
  // error that ended start-up.
  cleanup.push([dir = s.private_temp] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  ORU_TRY(s.resolvePolicy());
  s.makeSandbox();
  s.makeTerminals();
  ORU_TRY(s.probeSandbox());
  // The test is needed because the probe is absent after a fail-fast check and once makeApp has
  // moved it into the App.
  cleanup.push([&s] {
    if (s.sandbox_probe) s.sandbox_probe->stop();
  });
  s.baseToolContext();
  ORU_TRY(s.githubIntegrations());
  s.startProcesses();

  // Waits for the catalogue task started above. On an earlier return the future's destructor waits
  // for it instead, so the task never outlives this function.
  s.providers = registry.get();
  s.makeCodeMode();
  ORU_TRY(s.registerBuiltinTools());
  // The launch graph opens its database beside the next steps, none of which reads it.
  auto code_mode_started = std::async(std::launch::async, [&s] { s.startCodeMode(); });
  s.registerProviders();
  s.assembleContext();
  ORU_TRY(s.runtimeStage());
  ORU_TRY(s.assembleRuntime());

  // The task works on s, so it must be finished before makeApp reads s. On an early return the
  // future is destroyed before the guard and s, so the task has ended by the time cleanup closes
  // the database.
  code_mode_started.get();
  std::shared_ptr<App> app = s.makeApp();
  s.runtimeHooks(*app);
  app->ModelAdmin = newModelAdmin(app, s.foundation.options.FactsURL, s.foundation.Facts);
  // A lambda, so that ORU_TRY returns from it and not from Bootstrap: each failure of these last
  // steps then reaches the one place below that closes the App. They run last because they work on
  // a finished App.
  auto late = [&]() -> base::Result<void> {
    ORU_TRY(s.synchroniseProviders(*app));
    app->installJobNotices();
    app->HotReload = app->startHotReload();
    s.codeModeService(app);
    app->GitBranch = platform::gitbranch::NewWatcher(app->WorkspaceDir, app->Logger);
    ORU_TRY(s.workspaceRows(*app));
    return base::Ok();
  }();
  if (!late) {
    (void)app->Close();
    return late.error();
  }
  // From here on the caller owns the App and the guard leaves everything it uses alone.
  ok = true;
  return app;
}

}  // namespace oru::app
