// Writers of a config.yaml: settings changed while the program runs are edited into the file's
// document tree in place, so that comments, key order and keys the program does not know
// survive. One process-wide lock, the lock file config.yaml.lock beside the file, a re-read
// that notices edits made meanwhile, and an atomic replacement keep concurrent writers apart.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/config/secret_ref.h"
#include "foundation/config/yaml_edit.h"

namespace oru::foundation::config {

struct ProviderCredentialPatch {
  standard::ProviderID ProviderID;
  standard::ProtocolID Protocol;
  SecretRef Credential;
  bool Remove = false;
};

// A key is stored where Ref points and only Ref is written to the file; an empty Key removes
// the entry (the stored secret is left to the caller).
struct SecretKeyPatch {
  std::string Key;
  SecretRef Ref;
};

// The same for one search provider's key.
struct ProviderKeyPatch {
  std::string Provider;
  std::string Key;
  SecretRef Ref;
};

// One settings change; an absent field leaves its key in the file untouched.
struct ProjectSettingsPatch {
  std::optional<std::string> Theme;
  std::optional<bool> Mouse;
  std::optional<std::string> Scrollbar;
  std::optional<std::string> Motion;
  std::optional<bool> AutoResizeImages;
  std::optional<bool> ShowReasoning;
  std::optional<std::string> Notifications;
  std::optional<bool> ShowImages;
  std::optional<bool> HideThinking;
  std::optional<bool> ConfirmOnQuit;
  std::optional<std::string> SendKey;
  std::optional<bool> Timestamps;
  std::optional<bool> AutoCompact;
  std::optional<double> SoftThreshold;
  std::optional<double> HardThreshold;
  std::optional<double> EmergencyThreshold;
  std::optional<standard::ReasoningEffort> ReasoningEffort;
  std::optional<config::SteeringMode> SteeringMode;
  std::optional<config::SteeringMode> FollowUpMode;
  std::optional<standard::ModelRef> DefaultModel;
  std::optional<standard::ExecutionPreset> ExecutionPreset;
  std::optional<bool> MemoryEnabled;
  std::optional<bool> GenerateMemories;
  std::optional<bool> LongTaskFinalization;
  std::optional<bool> ProcessEnabled;
  std::optional<bool> TracingEnabled;
  std::optional<int64_t> RecallLimit;
  std::optional<std::vector<std::string>> MCPDisabledServers;
  std::optional<ProviderCredentialPatch> ProviderCredential;
  std::optional<std::vector<std::string>> ScopedModels;
  std::optional<std::string> SearchMode;
  std::optional<std::vector<std::string>> SearchProviders;
  std::optional<ProviderKeyPatch> SearchKey;
  std::optional<SecretKeyPatch> ZizuVeveAPIKey;
  std::optional<std::string> ZizuVeveBaseURL;
  std::optional<std::string> ZizuVeveModel;
  std::optional<browser::Config> Browser;
  std::optional<computer::Config> Computer;
  std::optional<BotConfig> Bot;
  std::optional<MediaConfig> Media;
};

// Applies the patch to config.yaml in dir (created 0700 when missing; the file is written 0600).
// A patch that sets a search key or the classifier key needs the overload with secrets.
base::Result<void> UpdateProjectSettings(std::string_view dir, ProjectSettingsPatch patch);
// Stores the keys the patch sets through secrets before the file is edited.
base::Result<void> UpdateProjectSettings(std::string_view dir, ProjectSettingsPatch patch,
                                         const SecretWriter& secrets);

namespace internal {

// "project config changed while it was being edited": an attempt saw the file change and must
// be repeated.
const base::Error& errProjectConfigChanged();
// Serialises every config.yaml writer of the process, whatever folder it writes.
std::mutex& projectConfigMu();

struct ProjectConfigDocument {
  YamlNodePtr document;  // its child is the root mapping
  std::string bytes;     // exactly what was read; empty for a missing file
};

base::Result<ProjectConfigDocument> readProjectConfigDocument(const std::string& path);
// Writes doc unless the file no longer holds read_bytes (then errProjectConfigChanged).
base::Result<void> writeProjectConfigDocument(std::string_view dir, const std::string& path,
                                              const YamlNode& doc, std::string_view read_bytes);
// Folder, lock, lock file and up to five attempts, shared by the writers. give_up_prefix is the
// step named when five attempts in a row saw concurrent edits.
base::Result<void> editProjectConfig(
    std::string_view dir, std::string_view give_up_prefix,
    const std::function<base::Result<void>(const std::string& path)>& attempt);

// The mapping under key, created (or made from a value of another kind, in place) when needed.
YamlNodePtr ensureMappingValue(YamlNode& mapping, std::string_view key);
void setOptionalBool(YamlNode& mapping, std::string_view key, std::optional<bool> value);
base::Result<YamlNodePtr> encodeSettingsSection(const browser::Config& record);
base::Result<YamlNodePtr> encodeSettingsSection(const computer::Config& record);
// Source keys overwrite differing target values (nested mappings merged); other target keys stay.
void mergeSettingsSection(YamlNode& target, const YamlNode& source);
// Like merge, and then target keys the source lacks are removed.
void replaceSettingsSection(YamlNode& target, const YamlNode& source);
// Kind, tag, text and children; style, anchors and comments do not count.
bool nodesEqual(const YamlNode& a, const YamlNode& b);

// The YAML form of a section whose JSON form writes durations as nanoseconds: the members at
// the given dotted paths ("*" matches any member) become duration texts.
YamlNodePtr yamlFromJsonWithDurations(const base::OrderedJson& json,
                                      const std::vector<std::string>& duration_paths);

}  // namespace internal
}  // namespace oru::foundation::config
