// A settings change made in a user interface, applied to the running services after the
// control plane has written it to the settings file. Every field is optional: absent means no
// change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/config/writer.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/policy.h"

namespace oru::app {

// Carries a batch of edits as plain data, with no checks of its own. App::ApplySettingsInMemory
// reads it field by field and does the clamping, normalising and validating there, so a value held
// here may still be altered or skipped. A new field has no effect until that method handles it.
struct SettingsPatch {
  std::optional<std::string> Theme;
  std::optional<bool> Mouse;
  std::optional<std::string> Scrollbar;
  std::optional<std::string> Motion;
  std::optional<bool> ShowReasoning;
  std::optional<std::string> Notifications;
  std::optional<bool> ShowImages;
  std::optional<bool> AutoResizeImages;
  std::optional<bool> HideThinking;
  std::optional<bool> ConfirmOnQuit;
  std::optional<std::string> SendKey;
  std::optional<bool> Timestamps;
  std::optional<bool> AutoCompact;
  // Clamped to 0.05 to 0.95 when applied, and may push the hard and emergency thresholds up.
  std::optional<double> CompactionThreshold;
  std::optional<foundation::standard::ReasoningEffort> ThinkingLevel;
  // Reaches the Runtime's attempt count only; the App's config is not changed by it.
  std::optional<bool> ProviderRetryEnabled;
  std::optional<std::string> SteeringMode;
  std::optional<std::string> FollowUpMode;
  std::optional<foundation::standard::ModelRef> DefaultModel;
  std::optional<foundation::standard::ExecutionPreset> ExecutionPreset;
  std::optional<bool> MemoryEnabled;
  std::optional<bool> MemoryGenerate;
  std::optional<bool> LongTaskFinalization;
  std::optional<bool> ProcessEnabled;
  std::optional<bool> TracingEnabled;
  std::optional<std::vector<std::string>> ScopedModels;
  std::optional<bool> BrowserEnabled;
  std::optional<foundation::config::browser::Config> BrowserConfig;
  std::optional<foundation::config::computer::Config> ComputerConfig;
  std::optional<std::string> SearchMode;
  std::optional<std::vector<std::string>> SearchProviders;
  // An empty Key removes the provider's entry.
  std::optional<foundation::config::ProviderKeyPatch> SearchKey;
  std::optional<foundation::config::SecretKeyPatch> ZizuVeveAPIKey;
  std::optional<std::string> ZizuVeveBaseURL;
  std::optional<std::string> ZizuVeveModel;
  // Works only together with MCPEnabled; either one alone changes nothing.
  std::optional<std::string> MCPServer;
  std::optional<bool> MCPEnabled;
};

}  // namespace oru::app
