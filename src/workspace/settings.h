// Per-workspace settings: one YAML file per registered workspace under the home folder
// (workspaces/<id>/config.yaml), created from the user's own config.yaml when the workspace is
// registered and never merged into the AppConfig.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/policy.h"

namespace oru::workspace {

namespace config = foundation::config;
namespace standard = foundation::standard;

struct Settings {
  std::optional<standard::ModelRef> DefaultModel;
  std::optional<standard::ExecutionPreset> ExecutionPreset;
  std::optional<config::ContextConfig> Context;
  std::optional<config::SkillsConfig> Skills;
  std::vector<config::HookConfig> Hooks;
  std::vector<std::string> WorkspaceRoots;

  bool operator==(const Settings&) const = default;
};

// A missing file gives empty settings; unknown keys are ignored.
base::Result<Settings> LoadSettings(std::string_view path);
// Writes the six fields as one file (folder 0700, file 0600), replacing the old one whole.
base::Result<void> SaveSettings(std::string_view path,
                                const std::optional<standard::ModelRef>& default_model,
                                const std::optional<standard::ExecutionPreset>& execution_preset,
                                const std::optional<config::ContextConfig>& context,
                                const std::optional<config::SkillsConfig>& skills,
                                const std::vector<config::HookConfig>& hooks,
                                const std::vector<std::string>& workspace_roots);
// Writes to target_path the user's default model, preset, context and skills sections, hooks
// and workspace roots as the user's own file gives them ("{}" without a user file).
base::Result<void> InheritSettings(std::string_view user_config_path, std::string_view target_path);

namespace internal {
// The YAML text SaveSettings writes.
base::Result<std::string> encodeSettings(const Settings& settings);
base::Result<Settings> decodeSettings(std::string_view text);
}  // namespace internal

}  // namespace oru::workspace
