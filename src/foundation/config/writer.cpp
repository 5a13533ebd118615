#include "foundation/config/writer.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/gofmt.h"
#include "foundation/config/browser.h"
#include "foundation/config/computer.h"
#include "foundation/config/field_json.h"
#include "foundation/config/internal/helpers.h"
#include "foundation/config/internal/yaml_read.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Result;

constexpr int kMaxAttempts = 5;
constexpr auto kLockWait = std::chrono::seconds(5);

// The file's bytes; empty for a missing file.
Result<std::string> ReadFileOrEmpty(const std::string& path) {
  auto data = ORU_TRY(internal::ReadFileIfExists(path));
  return data ? std::move(*data) : std::string();
}

// The file a path names once its links are followed, so that an edit replaces the file the
// link points to and the link stays. A missing file ends the walk.
Result<std::string> FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return Error::New(fmt::format("read link {}: {}", path, ec.message()));
    if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
    path = target.lexically_normal().string();
  }
  return Error::New(fmt::format("{}: too many levels of symbolic links", path));
}

YamlNodePtr StrNode(std::string v) { return NewYamlScalar(kYamlStrTag, std::move(v)); }

void SetString(YamlNode& m, std::string_view key, std::string value) {
  YamlMappingSet(m, key, StrNode(std::move(value)));
}

void SetList(YamlNode& m, std::string_view key, const std::vector<std::string>& items) {
  auto seq = NewYamlSequence();
  for (const auto& item : items) seq->children.push_back(StrNode(item));
  YamlMappingSet(m, key, seq);
}

void SetTwoDecimals(YamlNode& m, std::string_view key, double v) {
  YamlMappingSet(m, key, NewYamlScalar(kYamlFloatTag, fmt::format("{:.2f}", v)));
}

std::string NormalizeScrollbar(const std::string& v) {
  return v == "always" || v == "never" ? v : "default";
}

// A record's JSON form (from its to_json) as a mapping node.
template <typename T>
Result<YamlNodePtr> EncodeViaJson(const T& record) {
  base::OrderedJson ordered;
  try {
    nlohmann::json j = record;
    ordered = base::OrderedJson::parse(j.dump());
  } catch (const std::exception& e) {
    return base::Errorf("encode settings section: {}", Error::New(e.what()));
  }
  auto node = YamlFromJson(ordered);
  if (node->kind != YamlKind::kMapping) {
    return Error::New("settings section must encode to a mapping");
  }
  return node;
}

// A record's JSON text, whose durations are already texts, as a node.
Result<YamlNodePtr> NodeFromJsonText(const Result<std::string>& text) {
  if (!text) return text.error();
  try {
    return YamlFromJson(base::OrderedJson::parse(*text));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// The media section's YAML form: its JSON form (part of the whole configuration's) with
// durations as texts.
Result<YamlNodePtr> EncodeMedia(const MediaConfig& media) {
  AppConfig holder;
  holder.media = media;
  auto text = holder.MarshalJSON();
  if (!text) return text.error();
  try {
    auto whole = base::OrderedJson::parse(*text);
    auto it = whole.find("media");
    base::OrderedJson section = it == whole.end() ? base::OrderedJson::object() : *it;
    return internal::yamlFromJsonWithDurations(
        section, {"capabilities.image.timeout", "capabilities.speech.timeout",
                  "capabilities.transcribe.timeout", "capabilities.transcribe.decoder.timeout"});
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Refills m with the reference's non-empty members; a command reference keeps its arguments,
// without which it would run a different command.
void SetRef(YamlNode& m, const SecretRef& c) {
  m.children = YamlFromJson(WriteJsonRecord(c))->children;
}

// Keys go to the secret store before the file is edited, so the file never names a secret
// that is not there.
Result<void> StoreKeys(const ProjectSettingsPatch& patch, const SecretWriter* secrets) {
  auto store = [&](const std::string& name, const std::string& key,
                   const SecretRef& ref) -> Result<void> {
    if (key.empty()) return base::Ok();
    ORU_TRY(ref.Validate());
    if (secrets == nullptr) {
      return Error::New(fmt::format("{}: no secret store was given to keep the key", name));
    }
    if (auto stored = secrets->Set(ref, key); !stored) {
      return base::Errorf("store {}: {}", name, stored.error());
    }
    return base::Ok();
  };
  if (const auto& k = patch.SearchKey) ORU_TRY(store("search.keys." + k->Provider, k->Key, k->Ref));
  if (const auto& k = patch.ZizuVeveAPIKey) ORU_TRY(store("zizuveve.api_key", k->Key, k->Ref));
  return base::Ok();
}

Result<void> ApplyProviderCredential(YamlNode& root, const ProviderCredentialPatch& p) {
  if (p.ProviderID.Empty()) return Error::New("provider credential patch requires provider ID");
  auto providers = internal::ensureMappingValue(root, "providers");
  auto provider = internal::ensureMappingValue(*providers, p.ProviderID.String());
  if (p.Remove) {
    YamlMappingDelete(*provider, "credential");
    return base::Ok();
  }
  ORU_TRY(p.Credential.Validate());
  if (!p.Protocol.Empty()) SetString(*provider, "protocol", p.Protocol.String());
  SetRef(*internal::ensureMappingValue(*provider, "credential"), p.Credential);
  return base::Ok();
}

Result<void> UpdateProjectSettingsOnce(const std::string& dir, const std::string& path,
                                       const ProjectSettingsPatch& patch) {
  auto read = ORU_TRY(internal::readProjectConfigDocument(path));
  YamlNode& root = *read.document->children[0];

  if (patch.Theme || patch.Mouse || patch.Scrollbar || patch.Motion || patch.ShowReasoning ||
      patch.Notifications || patch.ShowImages || patch.HideThinking || patch.ConfirmOnQuit ||
      patch.SendKey || patch.Timestamps || patch.AutoResizeImages || patch.ScopedModels) {
    auto tui = internal::ensureMappingValue(root, "tui");
    if (patch.Theme) SetString(*tui, "theme", *patch.Theme);
    internal::setOptionalBool(*tui, "mouse", patch.Mouse);
    if (patch.Scrollbar) SetString(*tui, "scrollbar", NormalizeScrollbar(*patch.Scrollbar));
    if (patch.Motion) SetString(*tui, "motion", NormalizeMotion(*patch.Motion));
    internal::setOptionalBool(*tui, "show_reasoning", patch.ShowReasoning);
    if (patch.Notifications) SetString(*tui, "notifications", *patch.Notifications);
    internal::setOptionalBool(*tui, "show_images", patch.ShowImages);
    internal::setOptionalBool(*tui, "hide_thinking", patch.HideThinking);
    internal::setOptionalBool(*tui, "confirm_on_quit", patch.ConfirmOnQuit);
    if (patch.SendKey) SetString(*tui, "send_key", NormalizeSendKey(*patch.SendKey));
    internal::setOptionalBool(*tui, "timestamps", patch.Timestamps);
    internal::setOptionalBool(*tui, "auto_resize_images", patch.AutoResizeImages);
    if (patch.ScopedModels) SetList(*tui, "scoped_models", *patch.ScopedModels);
  }
  if (patch.AutoCompact || patch.SoftThreshold || patch.HardThreshold || patch.EmergencyThreshold) {
    auto context = internal::ensureMappingValue(root, "context");
    internal::setOptionalBool(*context, "auto_compact", patch.AutoCompact);
    if (patch.SoftThreshold) SetTwoDecimals(*context, "soft_threshold", *patch.SoftThreshold);
    if (patch.HardThreshold) SetTwoDecimals(*context, "hard_threshold", *patch.HardThreshold);
    if (patch.EmergencyThreshold) {
      SetTwoDecimals(*context, "emergency_threshold", *patch.EmergencyThreshold);
    }
  }
  if (patch.ReasoningEffort) {
    SetString(*internal::ensureMappingValue(root, "runtime"), "reasoning_effort",
              patch.ReasoningEffort->String());
  }
  if (patch.LongTaskFinalization) {
    auto runtime = internal::ensureMappingValue(root, "runtime");
    internal::setOptionalBool(*internal::ensureMappingValue(*runtime, "long_task"), "finalization",
                              patch.LongTaskFinalization);
  }
  if (patch.ProcessEnabled) {
    auto tools = internal::ensureMappingValue(root, "tools");
    internal::setOptionalBool(*internal::ensureMappingValue(*tools, "process"), "enabled",
                              patch.ProcessEnabled);
  }
  if (patch.TracingEnabled) {
    auto obs = internal::ensureMappingValue(root, "observability");
    internal::setOptionalBool(*internal::ensureMappingValue(*obs, "tracing"), "enabled",
                              patch.TracingEnabled);
  }
  if (patch.SteeringMode) {
    SetString(*internal::ensureMappingValue(root, "runtime"), "steering_mode", *patch.SteeringMode);
  }
  if (patch.FollowUpMode) {
    SetString(*internal::ensureMappingValue(root, "runtime"), "follow_up_mode",
              *patch.FollowUpMode);
  }
  if (patch.DefaultModel) {
    auto dm = internal::ensureMappingValue(root, "default_model");
    SetString(*dm, "provider_id", patch.DefaultModel->provider_id.String());
    SetString(*dm, "model_id", patch.DefaultModel->model_id.String());
  }
  if (patch.ExecutionPreset) {
    SetString(*internal::ensureMappingValue(root, "security"), "execution_preset",
              patch.ExecutionPreset->String());
  }
  if (patch.MemoryEnabled || patch.GenerateMemories || patch.RecallLimit) {
    auto memory = internal::ensureMappingValue(root, "memory");
    internal::setOptionalBool(*memory, "enabled", patch.MemoryEnabled);
    internal::setOptionalBool(*memory, "generate_memories", patch.GenerateMemories);
    if (patch.RecallLimit) {
      YamlMappingSet(*memory, "recall_limit",
                     NewYamlScalar(kYamlIntTag, std::to_string(*patch.RecallLimit)));
    }
  }
  if (patch.Bot) {
    auto node = NodeFromJsonText(patch.Bot->MarshalJSON());
    if (!node) return base::Errorf("encode bot config: {}", node.error());
    YamlMappingSet(root, "bot", *node);
  }
  if (patch.Media) {
    auto node = EncodeMedia(*patch.Media);
    if (!node) return base::Errorf("encode media config: {}", node.error());
    YamlMappingSet(root, "media", *node);
  }
  if (patch.MCPDisabledServers) {
    SetList(*internal::ensureMappingValue(root, "mcp"), "disabled_servers",
            *patch.MCPDisabledServers);
  }
  if (patch.ProviderCredential) ORU_TRY(ApplyProviderCredential(root, *patch.ProviderCredential));
  if (patch.SearchMode || patch.SearchProviders || patch.SearchKey) {
    auto search = internal::ensureMappingValue(root, "search");
    if (patch.SearchMode) SetString(*search, "mode", *patch.SearchMode);
    if (patch.SearchProviders) SetList(*search, "providers", *patch.SearchProviders);
    if (const auto& k = patch.SearchKey) {
      auto keys = internal::ensureMappingValue(*search, "keys");
      if (k->Key.empty()) {
        YamlMappingDelete(*keys, k->Provider);
      } else {
        SetRef(*internal::ensureMappingValue(*keys, k->Provider), k->Ref);
      }
    }
  }
  if (patch.ZizuVeveAPIKey || patch.ZizuVeveBaseURL || patch.ZizuVeveModel) {
    auto zv = internal::ensureMappingValue(root, "zizuveve");
    auto set_or_delete = [&](std::string_view key, const std::optional<std::string>& v) {
      if (!v) return;
      if (v->empty()) {
        YamlMappingDelete(*zv, key);
      } else {
        SetString(*zv, key, *v);
      }
    };
    if (const auto& k = patch.ZizuVeveAPIKey) {
      if (k->Key.empty()) {
        YamlMappingDelete(*zv, "api_key");
      } else {
        SetRef(*internal::ensureMappingValue(*zv, "api_key"), k->Ref);
      }
    }
    set_or_delete("base_url", patch.ZizuVeveBaseURL);
    set_or_delete("model", patch.ZizuVeveModel);
  }
  if (patch.Browser) {
    auto node = ORU_TRY(internal::encodeSettingsSection(*patch.Browser));
    internal::mergeSettingsSection(*internal::ensureMappingValue(root, "browser"), *node);
  }
  if (patch.Computer) {
    auto node = ORU_TRY(internal::encodeSettingsSection(*patch.Computer));
    internal::mergeSettingsSection(*internal::ensureMappingValue(root, "computer"), *node);
  }
  return internal::writeProjectConfigDocument(dir, path, *read.document, read.bytes);
}

Result<void> UpdateFile(std::string_view dir, const ProjectSettingsPatch& patch) {
  std::string folder(dir);
  return internal::editProjectConfig(folder, "update project config", [&](const std::string& path) {
    // Each attempt starts from the patch as given.
    ProjectSettingsPatch fresh = patch;
    return UpdateProjectSettingsOnce(folder, path, fresh);
  });
}

// Walks source's pairs into target; replace also drops target keys the source lacks.
void WalkSection(YamlNode& target, const YamlNode& source, bool replace) {
  for (size_t i = 0; i + 1 < source.children.size(); i += 2) {
    const YamlNodePtr& key = source.children[i];
    const YamlNodePtr& value = source.children[i + 1];
    bool found = false;
    for (size_t j = 0; j + 1 < target.children.size(); j += 2) {
      const YamlNode& tk = *target.children[j];
      if (tk.kind != YamlKind::kScalar || tk.value != key->value) continue;
      found = true;
      YamlNodePtr& tv = target.children[j + 1];
      if (tv->kind == YamlKind::kMapping && value->kind == YamlKind::kMapping) {
        WalkSection(*tv, *value, replace);
      } else if (!internal::nodesEqual(*tv, *value)) {
        YamlReplaceValue(tv, value);
      }
      break;
    }
    if (!found) {
      target.children.push_back(key);
      target.children.push_back(value);
    }
  }
  if (!replace) return;
  std::set<std::string> keep;
  for (size_t i = 0; i + 1 < source.children.size(); i += 2) keep.insert(source.children[i]->value);
  std::vector<YamlNodePtr> kept;
  for (size_t j = 0; j + 1 < target.children.size(); j += 2) {
    const YamlNode& tk = *target.children[j];
    if (tk.kind == YamlKind::kScalar && keep.count(tk.value) == 0) continue;
    kept.push_back(target.children[j]);
    kept.push_back(target.children[j + 1]);
  }
  target.children = std::move(kept);
}

// Sets the members at path (split at ".") from nanoseconds to duration texts.
void DurationsToText(base::OrderedJson& j, const std::vector<std::string>& path, size_t at) {
  if (!j.is_object() || at >= path.size()) return;
  auto apply = [&](base::OrderedJson& member) {
    if (at + 1 < path.size()) {
      DurationsToText(member, path, at + 1);
    } else if (member.is_number_integer()) {
      member = base::FormatDuration(base::Duration(member.get<int64_t>()));
    }
  };
  if (path[at] == "*") {
    for (auto& [k, member] : j.items()) apply(member);
    return;
  }
  auto it = j.find(path[at]);
  if (it != j.end()) apply(*it);
}

}  // namespace

namespace internal {

const base::Error& errProjectConfigChanged() {
  static const base::Error e =
      base::Error::Sentinel("project config changed while it was being edited");
  return e;
}

std::mutex& projectConfigMu() {
  static std::mutex mu;
  return mu;
}

base::Result<ProjectConfigDocument> readProjectConfigDocument(const std::string& path) {
  auto bytes = ReadFileOrEmpty(path);
  if (!bytes) return base::Errorf("read project config: {}", bytes.error());
  ProjectConfigDocument out;
  out.bytes = std::move(*bytes);
  if (out.bytes.empty()) {
    out.document = NewYamlDocument(NewYamlMapping());
    return out;
  }
  auto doc = ParseYamlDocument(out.bytes);
  if (!doc) return base::Errorf("parse project config: {}", doc.error());
  out.document = *doc;
  // Only comments or blanks: a new root after them.
  if (out.document->children.empty()) out.document->children.push_back(NewYamlMapping());
  if (out.document->children[0]->kind != YamlKind::kMapping) {
    return Error::New("project config root must be a mapping");
  }
  return out;
}

base::Result<void> writeProjectConfigDocument(std::string_view dir, const std::string& path,
                                              const YamlNode& doc, std::string_view read_bytes) {
  auto now = ReadFileOrEmpty(path);
  if (!now) return base::Errorf("re-read project config: {}", now.error());
  if (*now != read_bytes) return errProjectConfigChanged();
  auto text = SerializeYamlDocument(doc);
  if (!text) return base::Errorf("encode project config: {}", text.error());
  // What is written must load again, or the next start fails.
  if (auto decoded = DecodeConfigYAML(*text); !decoded) {
    return base::Errorf("refusing to write {}: {}", path, decoded.error());
  }
  const std::string target = ORU_TRY(FollowLinks(path));
  if (fsstore::IsReadOnlyFile(target)) {
    if (!now->empty() || !fsstore::ClearEmptyReadOnlyFile(target)) {
      return Error::New(fmt::format(
          "refusing to write {}: it is read-only (mode {}). Change the permissions first if the "
          "change is intended.",
          path, fsstore::FileModeString(path)));
    }
  }
  if (auto made = fsstore::MkdirAll(dir, 0700); !made) {
    return base::Errorf("create project config directory: {}", made.error());
  }
  if (auto written = fsstore::WriteFileAtomic(target, *text, 0600); !written) {
    return base::Errorf("replace project config: {}", written.error());
  }
  return base::Ok();
}

base::Result<void> editProjectConfig(
    std::string_view dir, std::string_view give_up_prefix,
    const std::function<base::Result<void>(const std::string& path)>& attempt) {
  std::string folder(dir);
  if (auto made = fsstore::MkdirAll(folder, 0700); !made) {
    return base::Errorf("create project config directory: {}", made.error());
  }
  std::lock_guard process_lock(projectConfigMu());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLockWait);
  auto lock = fsstore::AcquireLock(ctx, orupath::Join(folder, "config.yaml.lock"));
  if (!lock) {
    cancel();
    return base::Errorf("lock project config: {}", lock.error());
  }
  std::string path = orupath::Join(folder, "config.yaml");
  std::optional<base::Result<void>> outcome;
  for (int i = 0; i < kMaxAttempts && !outcome; ++i) {
    auto r = attempt(path);
    if (!r && r.error().Is(errProjectConfigChanged())) continue;
    outcome = std::move(r);
  }
  (void)(*lock)->Unlock();
  cancel();
  if (outcome) return *outcome;
  return Error::New(
      fmt::format("{}: gave up after {} concurrent edits", give_up_prefix, kMaxAttempts));
}

YamlNodePtr ensureMappingValue(YamlNode& mapping, std::string_view key) {
  if (auto v = YamlMappingValue(mapping, key)) {
    if (v->kind != YamlKind::kMapping) {
      v->kind = YamlKind::kMapping;
      v->tag = std::string(kYamlMapTag);
      v->value.clear();
      v->children.clear();
    }
    return v;
  }
  auto m = NewYamlMapping();
  YamlMappingSet(mapping, key, m);
  return m;
}

void setOptionalBool(YamlNode& mapping, std::string_view key, std::optional<bool> value) {
  if (!value) return;
  YamlMappingSet(mapping, key, NewYamlScalar(kYamlBoolTag, *value ? "true" : "false"));
}

base::Result<YamlNodePtr> encodeSettingsSection(const browser::Config& record) {
  return EncodeViaJson(record);
}

base::Result<YamlNodePtr> encodeSettingsSection(const computer::Config& record) {
  return EncodeViaJson(record);
}

void mergeSettingsSection(YamlNode& target, const YamlNode& source) {
  WalkSection(target, source, false);
}

void replaceSettingsSection(YamlNode& target, const YamlNode& source) {
  WalkSection(target, source, true);
}

bool nodesEqual(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.tag != b.tag || a.value != b.value ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!nodesEqual(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

YamlNodePtr yamlFromJsonWithDurations(const base::OrderedJson& json,
                                      const std::vector<std::string>& duration_paths) {
  base::OrderedJson copy = json;
  for (const auto& dotted : duration_paths) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = dotted.find('.', start);
      parts.push_back(dotted.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    DurationsToText(copy, parts, 0);
  }
  return YamlFromJson(copy);
}

}  // namespace internal

base::Result<void> UpdateProjectSettings(std::string_view dir, ProjectSettingsPatch patch) {
  ORU_TRY(StoreKeys(patch, nullptr));
  return UpdateFile(dir, patch);
}

base::Result<void> UpdateProjectSettings(std::string_view dir, ProjectSettingsPatch patch,
                                         const SecretWriter& secrets) {
  ORU_TRY(StoreKeys(patch, &secrets));
  return UpdateFile(dir, patch);
}

}  // namespace oru::foundation::config
