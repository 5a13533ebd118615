// Following the configuration files while the program runs: the watcher, its handlers and the
// reload from disk.
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "foundation/orupath/orupath.h"

namespace oru::app {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {

// Keeps a running App in step with its files on disk. startHotReload builds a watcher and gives
// each kind of target its own handler. A configuration event runs reloadHotConfig, which compares
// revisions and calls reloadFromDisk when they differ, while the other handlers drop cached
// workspace policies, send a notice or refresh custom models. configMu_ guards the live options,
// configuration and revision for short copies, and reloadMu_ keeps whole reloads and model
// refreshes from overlapping.
constexpr auto kReloadDebounce = std::chrono::milliseconds(200);

// Matches exact lower-case names; other text falls back to info, so "WARN" gives kInfo.
log::Level levelOf(const std::string& level) {
  if (level == "warn") return log::Level::kWarn;
  if (level == "debug") return log::Level::kDebug;
  if (level == "error") return log::Level::kError;
  return log::Level::kInfo;
}

}  // namespace

// The log level depends on whether a notice queue exists, not on whether it took the text: a
// dropped notice is still logged at debug.
void App::notify(std::string_view text) {
  const bool queued = Notices != nullptr;
  if (Notices) (void)Notices->TrySend(std::string(text));  // a full queue drops the notice
  if (queued) {
    Logger.Debug("hot reload notice", log::String("message", std::string(text)));
  } else {
    Logger.Info("hot reload notice", log::String("message", std::string(text)));
  }
}

// Holds reloadMu_ throughout but configMu_ only to copy the launch options and to store the
// revision, so readers of the configuration don't wait for the disk.
base::Result<void> App::reloadFromDisk(const base::Context& ctx) {
  std::lock_guard reload(reloadMu_);
  config::StartupOptions launch;
  {
    std::shared_lock lk(configMu_);
    launch = Launch;
  }
  launch.workspace_dir = WorkspaceDir;
  // Read the way the launch read it: the --config file, the flags and the preset stay applied.
  const config::StartupConfig loaded = ORU_TRY(config::LoadStartupConfig(launch));
  // A failure returns here with configRevision_ unchanged, so a later file event still sees a
  // difference and tries again.
  ORU_TRY(applyLoadedConfigLocked(ctx, loaded.effective));
  std::unique_lock lk(configMu_);
  // Computed from what this call read itself, since the files may have changed after the caller's
  // own read.
  configRevision_ = config::CalculateRevision(loaded.effective);
  return base::Ok();
}

void App::reloadHotConfig() {
  config::StartupOptions launch;
  uint64_t live_revision = 0;
  config::AppConfig old;
  {
    std::shared_lock lk(configMu_);
    launch = Launch;
    live_revision = configRevision_;
    // Copied before the reload, so the logging checks below compare with the settings that were in
    // force until now.
    old = Config;
  }
  launch.workspace_dir = WorkspaceDir;
  auto loaded = config::LoadStartupConfig(launch);
  if (!loaded) {
    Logger.Error("reload validation failed", log::String("component", "config"),
                 log::Err(loaded.error()));
    {
      // Matches no configuration, so the next readable version is applied even when it equals
      // the live one.
      std::unique_lock lk(configMu_);
      configRevision_ = 0;
    }
    notify("⚠ Config reload failed: " + loaded.error().Message());
    return;
  }
  const uint64_t revision = config::CalculateRevision(loaded->effective);
  // Saving a file without changing the effective configuration ends here, with no reload and no
  // notice.
  if (revision == live_revision) return;
  Logger.Debug("config change detected", log::String("component", "config"),
               log::Uint64("old_revision", live_revision), log::Uint64("new_revision", revision));
  if (auto applied = reloadFromDisk(base::Context::Background()); !applied) {
    Logger.Error("reload validation failed", log::String("component", "config"),
                 log::Uint64("old_revision", live_revision), log::Uint64("new_revision", revision),
                 log::Err(applied.error()));
    notify("⚠ Config reload failed: " + applied.error().Message());
    return;
  }
  const config::LoggingConfig& logging = loaded->effective.logging;
  // An empty level leaves the logger alone; going from "info" to "debug" calls SetLevel(kDebug).
  if (AppLogger && !logging.level.empty() && logging.level != old.logging.level) {
    AppLogger->SetLevel(levelOf(logging.level));
    Logger.Info("log level dynamically updated", log::String("component", "config"),
                log::String("level", logging.level));
  }
  if (logging.file_path != old.logging.file_path) {
    Logger.Warn("restart-required setting", log::String("component", "config"),
                log::String("setting", "logging.file_path"),
                log::String("old", old.logging.file_path), log::String("new", logging.file_path));
  }
  Logger.Info("configuration reloaded", log::String("component", "config"),
              log::Uint64("old_revision", live_revision), log::Uint64("new_revision", revision));
  notify("✓ Configuration reloaded from ~/.oru");
}

// Returns null when no watcher can be made. The handlers capture this, so the App must outlive
// their calls.
std::unique_ptr<platform::watch::Watcher> App::startHotReload() {
  namespace watch = platform::watch;
  auto created = watch::Watcher::New(Logger, kReloadDebounce);
  if (!created) {
    Logger.Error("hot reload: the file-notification watcher could not be created",
                 log::Err(created.error()));
    return nullptr;
  }
  std::unique_ptr<watch::Watcher> w = std::move(*created);
  w->AddConfig((fs::path(OruHome) / "config.yaml").string());
  w->RegisterHandler(watch::TargetKind::kConfig,
                     [this](const watch::Event&) { reloadHotConfig(); });

  w->RegisterHandler(watch::TargetKind::kWorkspaceConfig, [this](const watch::Event&) {
    if (auto* w = WorkspaceService()) w->ForgetWorkspacePolicies();
  });
  if (Workspaces) {
    // A failed listing is passed over, and watching starts without workspace configurations.
    if (auto list = Workspaces->ListWorkspaces(base::Context::Background())) {
      std::vector<std::string> paths;
      for (const auto& ws : *list) paths.push_back(WorkspaceConfigPath(ws.id));
      w->SetWorkspaceConfigs(paths);
    }
  }

  // Templates are read from their folders whenever they are asked for: a notice is all.
  std::vector<std::string> prompts;
  for (const fs::path& dir :
       {fs::path(WorkspaceDir) / ".agents" / "prompts", fs::path(OruHome) / "prompts"}) {
    // The error_code overload makes a missing folder count as false instead of throwing; only
    // folders present now are added.
    std::error_code missing;
    if (!dir.empty() && fs::is_directory(dir, missing)) prompts.push_back(dir.string());
  }
  w->AddPrompts(prompts);
  w->RegisterHandler(watch::TargetKind::kPrompt,
                     [this](const watch::Event&) { notify("✓ Prompt templates reloaded"); });

  const std::string custom = (fs::path(OruHome) / "custom").string();
  std::error_code ec;
  // An existing folder is no error here; a failed creation is logged and start-up goes on.
  fs::create_directories(custom, ec);
  if (ec) {
    Logger.Warn("hot reload: create custom models directory", log::String("dir", custom),
                log::String("error", ec.message()));
  }
  w->AddCustomModels(custom);
  w->RegisterHandler(watch::TargetKind::kCustomModel, [this](const watch::Event&) {
    // The same mutex as in reloadFromDisk, so a refresh never runs halfway through a configuration
    // reload.
    std::lock_guard reload(reloadMu_);
    refreshCustomModels(base::Context::Background());
  });
  // Started last, once the targets and handlers are in place.
  w->Start(base::Context::Background());
  return w;
}

}  // namespace oru::app
