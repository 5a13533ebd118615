// Layered loading: built-in defaults, the user's config.yaml, the project's .oru/config.yaml
// (or instead of both a file named with --config), then the environment and the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/config/config.h"

namespace oru::foundation::config {

// Exactly what the file gives: every other field zero, markers as the YAML readers set them.
base::Result<AppConfig> LoadConfigFile(std::string_view path);

struct SplitConfig {
  // Defaults and the user's file: what the user alone decided.
  AppConfig global;
  // global with the project's file laid over it: what every subsystem reads.
  AppConfig effective;
  // One "config: " line per secret a file gives as plain text and per key of a project file
  // that was left out because the project is not trusted; the caller logs them.
  std::vector<std::string> warnings;
};

// Loads global and effective for a workspace folder. A project file that sets a section
// reserved to the user, or raises the preset to full-access, fails the whole load. A project
// that is not trusted may only set what looks and limits and make the user's policy stricter;
// every other key of its file is dropped with a warning.
base::Result<SplitConfig> LoadEffectiveConfigSplit(std::string_view workspace_dir);

// ORU_MODEL (both parts of default_model) and ORU_LOG_LEVEL.
AppConfig ApplyEnvOverrides(AppConfig config);
// --model (a model id or provider/model), --provider, --verbose and --reasoning.
AppConfig ApplyCLIOverrides(AppConfig config, std::string_view model, std::string_view provider,
                            bool verbose, std::string_view reasoning);
// True when a layer still used the deprecated tools.sandbox and Merge migrated it.
bool LegacySandboxDetected(const AppConfig& config);

// What the command line contributes to the start-up load.
struct StartupOptions {
  std::string workspace_dir;
  std::string config_file;       // --config; replaces the user's and the project's file
  std::string model;             // --model
  std::string provider;          // --provider
  bool verbose = false;          // --verbose
  std::string reasoning;         // --reasoning
  std::string execution_preset;  // --execution-preset
};

struct StartupConfig {
  AppConfig global;
  AppConfig effective;
  // Warnings for the standard error stream: plain-text secrets, dropped untrusted keys, the
  // tools.sandbox notice.
  std::vector<std::string> warnings;
};

// The start-up order: split load, explicit file, environment, flags, preset flag, then
// validation of effective and global; the first error stops it.
base::Result<StartupConfig> LoadStartupConfig(const StartupOptions& options);

}  // namespace oru::foundation::config
