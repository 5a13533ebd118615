// The first start-up stage: workspace, the two configuration views, the redactor, the
// credential resolver and the logger.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "app/internal/stages.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "foundation/config/load.h"
#include "foundation/log/startup.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "model/registry/snapshot.h"

namespace oru::app {

namespace orupath = foundation::orupath;

// WithExecutionPresetOverride stores a preset under this key and loadFoundationStage reads it
// back, so both must use this one object.
const base::ContextKey<st::ExecutionPreset> kExecutionPresetOverride{"execution preset override"};

base::Context WithExecutionPresetOverride(const base::Context& ctx, st::ExecutionPreset preset) {
  return base::WithValue(ctx, kExecutionPresetOverride, std::move(preset));
}

// Home expansion has to come before the absolute test, since "~/x" only counts as absolute once
// the home folder replaces the tilde. Anything still relative is joined to base: with "/base",
// "rel/./x" gives "/base/rel/x", while "/a/../b/" ignores base and is cleaned to "/b".
std::string resolveConfiguredPath(std::string_view base, std::string_view path) {
  std::string expanded = orupath::ExpandHome(path);
  if (orupath::IsAbs(expanded)) return orupath::Clean(expanded);
  return orupath::Join(std::string(base), expanded);
}

// Empty entries are dropped, so the result can be shorter than the input, but the order stays:
// {"", "a", "", "/c"} over "/base" gives {"/base/a", "/c"}.
std::vector<std::string> resolveConfiguredPaths(std::string_view base,
                                                const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!p.empty()) out.push_back(resolveConfiguredPath(base, p));
  }
  return out;
}

// Turns an empty regular file at path into a folder. True means the folder was put in place; a
// missing path, an existing folder or a file with content gives false and is left as it was.
bool repairSkillsPlaceholder(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test and neither
  // the link nor its target is touched.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  (void)::chmod(path.c_str(), 0600);
  // The file must go first: a folder cannot be created where a regular file still holds the name.
  if (::unlink(path.c_str()) != 0) return false;
  // The error_code overload turns a failed creation into a false result instead of an exception.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return false;
  (void)::chmod(path.c_str(), 0755);
  return true;
}

// A path in the configuration wins whatever LogToFile says; without one, LogToFile decides between
// a per-process file and none. An empty result means that no log file is wanted, which
// newFoundationLogger does not treat as a failure.
std::optional<log::FileConfig> bootstrapLogFileConfig(const std::string& project_dir,
                                                      const std::string& home,
                                                      const config::AppConfig& cfg,
                                                      const BootstrapOptions& options) {
  const auto& l = cfg.logging;
  if (!l.file_path.empty()) {
    log::LogFileSettings s;
    s.file_path = resolveConfiguredPath(project_dir, l.file_path);
    s.max_size = l.max_size;
    s.rotate_daily = l.rotate_daily;
    s.compress = l.compress;
    // Assigned only when configured, so that an absent value leaves the default of the settings
    // struct in force.
    if (l.max_backups) s.max_backups = static_cast<int>(*l.max_backups);
    s.max_age = l.max_age;
    return log::ConfiguredLogFile(s, project_dir);
  }
  if (!options.LogToFile) return std::nullopt;
  return log::ProcessLogFile(orupath::LogsDirIn(home), base::RealClock().Now(),
                             static_cast<int>(::getpid()));
}

// Moves the log file to a private temporary folder, keeping its base name and its other settings:
// "/x/oru.log" becomes "oru.log" in that folder. If no such folder can be had, the error goes back
// to the caller.
base::Result<log::FileConfig> fallbackLogFileConfig(const log::FileConfig& file) {
  std::string tmp = systemTempDir();
  // The shared temporary folder lets anyone create a fixed name first: only a folder of ours
  // that nobody else can enter is used, else a fresh one.
  std::string dir = ORU_TRY(log::internal::PrivateTempFolder(tmp, "oru-logs"));
  log::FileConfig out = file;
  out.Path = orupath::Join(dir, orupath::Base(file.Path));
  return out;
}

// Tries the wanted file, then the same file name in a private folder, then a logger without a
// file. A log file that cannot be opened therefore costs a warning, not the start-up; an error
// comes back only when a logger without a file cannot be made either.
base::Result<std::shared_ptr<log::Logger>> newFoundationLogger(
    const std::optional<log::FileConfig>& file, std::shared_ptr<log::MemoryRedactor> redactor,
    std::ostream& warnings, const config::LoggingConfig& logging) {
  const log::Level level = log::ParseLevel(logging.level);
  const log::FileConfig* cfg = file ? &*file : nullptr;
  auto logger = log::NewLogger(level, logging.format, nullptr, cfg, redactor);
  // When no file was asked for there is nothing to fall back to, so the first result is returned,
  // good or bad.
  if (logger || cfg == nullptr) return logger;
  // A warning may name a path or an error text that carries a secret.
  auto warn = [&](const std::string& text) {
    warnings << redactor->RedactString(text);
    warnings.flush();
  };
  auto fallback = fallbackLogFileConfig(*cfg);
  if (fallback) {
    warn(fmt::format(
        "warning: cannot open the log file {} ({}); writing logs to {} instead — check the "
        "folder's permissions and any security software that may block file creation\n",
        base::Quote(cfg->Path), logger.error().Message(), base::Quote(fallback->Path)));
    // This overwrites the first error, so the warning above has to be built before it; the next
    // warning then quotes the fallback's own error.
    logger = log::NewLogger(level, logging.format, nullptr, &*fallback, redactor);
    if (logger) return logger;
    warn(fmt::format(
        "warning: cannot open the fallback log file {} either ({}); continuing with logs on "
        "stderr\n",
        base::Quote(fallback->Path), logger.error().Message()));
  } else {
    warn(
        fmt::format("warning: cannot open the log file {} ({}) nor a private fallback folder ({}); "
                    "continuing with logs on stderr\n",
                    base::Quote(cfg->Path), logger.error().Message(), fallback.error().Message()));
  }
  return log::NewLogger(level, logging.format, nullptr, nullptr, redactor);
}

// Everything is built in a local stage and moved to the caller at the end, so an early return
// leaves the caller's stage unchanged. Configuration must be complete and validated before the
// logger is made, because the logger takes its level, format and file from it.
base::Result<void> loadFoundationStage(const base::Context& ctx, foundationStage& stage,
                                       std::ostream* warnings) {
  std::ostream& warn = warnings != nullptr ? *warnings : std::cerr;
  const BootstrapOptions& o = stage.options;
  foundationStage out;
  out.options = o;

  auto workspace = orupath::ResolveWorkspace(o.Workspace);
  if (!workspace) return workspace.error().Wrap("resolve workspace");
  out.WorkspaceDir = *workspace;
  out.ProjectDir = *workspace;
  const auto& paths = orupath::getPaths();
  out.UserHome = paths.UserHome;
  out.OruHome = paths.OruHome;

  auto split = config::LoadEffectiveConfigSplit(out.WorkspaceDir);
  if (!split) return split.error().Wrap("load effective config");
  out.UserConfig = std::move(split->global);
  out.Config = std::move(split->effective);
  for (const auto& line : split->warnings) warn << line << "\n";

  if (!o.ConfigPath.empty()) {
    config::AppConfig file = ORU_TRY(config::LoadConfigFile(orupath::ExpandHome(o.ConfigPath)));
    // The user view keeps its own values beneath the explicit file: a bash_timeout of 77s from the
    // user's file survives here but not in Config.
    out.UserConfig = config::Merge(out.UserConfig, file);
    // An explicit file stands alone over the defaults: the user's and the project's file do
    // not take part in the effective view.
    out.Config = config::Merge(config::DefaultAppConfig(), file);
  }
  // The later layer wins: with envp/envm from the environment and clip/clim from the command line,
  // the default model is clip/clim. Neither layer is applied to UserConfig.
  out.Config = config::ApplyEnvOverrides(std::move(out.Config));
  out.Config = config::ApplyCLIOverrides(std::move(out.Config), o.Model, o.Provider, o.Verbose,
                                         o.ReasoningEffort);
  // Applied after the other layers so that nothing overrides it, and before validation so that
  // both views are checked with it.
  if (const auto* preset = ctx.Value(kExecutionPresetOverride);
      preset != nullptr && !preset->Empty()) {
    out.Config.security.execution_preset = *preset;
    out.UserConfig.security.execution_preset = *preset;
  }
  ORU_TRY(config::ValidateAppConfig(out.Config));
  ORU_TRY(config::ValidateAppConfig(out.UserConfig));
  if (config::LegacySandboxDetected(out.Config)) {
    warn << "warning: tools.sandbox is deprecated; migrated to security.execution_preset: "
            "auto-approve. Set security.execution_preset explicitly (full-access requires "
            "explicit opt-in).\n";
  }

  (void)model::registry::TryInstallCachedFacts(orupath::Join(out.OruHome, "cache"));
  auto custom = modeladmin::MustLoadFacts(out.OruHome, nullptr);
  out.Facts = modeladmin::MergeFacts(custom ? &*custom : nullptr);
  out.Credentials = std::make_shared<store::credentials::AggregateResolver>(
      store::credentials::NewDefaultResolver());
  // Shared with the logger while still new; registerProviders adds the credentials to this same
  // object later.
  out.Redactor = std::make_shared<log::MemoryRedactor>();
  // Taken after the last layer, so the revision describes the configuration actually in effect.
  out.Revision = config::CalculateRevision(out.Config);

  auto file = bootstrapLogFileConfig(out.ProjectDir, out.OruHome, out.Config, o);
  auto logger = newFoundationLogger(file, out.Redactor, warn, out.Config.logging);
  if (!logger) return logger.error().Wrap("initialize logger");
  out.AppLogger = *logger;
  out.Logger = static_cast<const log::BaseLogger&>(*out.AppLogger);
  // The closure holds its own share of the logger, which therefore lives at least as long as the
  // closer.
  out.LogCloser = [l = out.AppLogger] { return l->Close(); };
  log::SetDefault(out.Logger);
  out.Logger.Info("logger initialized", log::String("component", "bootstrap"),
                  log::String("format", out.Config.logging.format),
                  log::String("level", out.Config.logging.level));
  out.Logger.Info("configuration loaded", log::String("component", "bootstrap"),
                  log::Uint64("config_revision", out.Revision));
  stage = std::move(out);
  return base::Ok();
}

// Resolves a provider at most once per stage and keeps the whole state, so callers can read the
// account and base URL from CredentialCache afterwards.
std::string foundationStage::credentialFor(const base::Context& ctx,
                                           const std::string& provider_id) {
  // An empty value is a hit too: a provider found without a credential is not looked up again.
  if (auto it = CredentialCache.find(provider_id); it != CredentialCache.end()) {
    return it->second.value;
  }
  modeladmin::CredentialState state =
      modeladmin::ResolveProviderCredential(ctx, *Credentials, provider_id, Config);
  // The environment names listed in the facts are only a second source. They fill in the value
  // alone and leave the rest of the state as resolved.
  if (state.value.empty() && Facts) {
    if (auto f = Facts->providers.find(provider_id); f != Facts->providers.end()) {
      state.value = modeladmin::FactsEnvCredential(provider_id, f->second.env);
    }
  }
  // Copied before the state is moved into the cache, as a moved-from string has no dependable
  // content.
  std::string value = state.value;
  CredentialCache[provider_id] = std::move(state);
  return value;
}

}  // namespace oru::app
