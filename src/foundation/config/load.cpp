#include "foundation/config/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/config/fields.h"
#include "foundation/config/internal/helpers.h"
#include "foundation/config/internal/yaml_read.h"
#include "foundation/config/trust.h"
#include "foundation/orupath/orupath.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Result;

using internal::ReadWholeFile;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The project layer's check against sections only the user may set.
Result<void> CheckProjectLayer(const AppConfig& project, const AppConfig& global,
                               const std::string& user_file) {
  if (project.security.execution_preset_set &&
      project.security.execution_preset == standard::kExecutionPresetFullAccess &&
      global.security.execution_preset != standard::kExecutionPresetFullAccess) {
    return Error::New("workspace config cannot elevate security.execution_preset to full-access");
  }
  auto move_it = [&](const char* section) {
    return Error::New(fmt::format("workspace config cannot configure the {} section; move it to {}",
                                  section, user_file));
  };
  if (!(project.a2a == A2AConfig{})) return move_it("a2a");
  if (!project.sandbox.IsZero()) return move_it("sandbox");
  if (!(project.bot == BotConfig{})) return move_it("bot");
  if (!project.media.IsZero()) return move_it("media");
  return base::Ok();
}

// One line per secret a file gives as plain text: it still works, but the file may be shared.
void WarnPlainSecrets(const AppConfig& layer, const std::string& file,
                      std::vector<std::string>& warnings) {
  auto warn = [&](const std::string& key) {
    warnings.push_back(fmt::format(
        "config: {} in {} holds a secret in plain text; replace it with a secret reference "
        "(source env, file or keyring)",
        key, file));
  };
  for (const auto& [id, key] : layer.search.keys) {
    if (!key.plain.empty()) warn("search.keys." + id);
  }
  if (!layer.zizuveve.api_key.plain.empty()) warn("zizuveve.api_key");
}

// Strictest first; an unknown preset ranks as the loosest.
int PresetLooseness(const standard::ExecutionPreset& p) {
  if (p == standard::kExecutionPresetRequestApproval) return 0;
  if (p == standard::kExecutionPresetAutoApprove) return 1;
  return 2;
}

// An override an untrusted project may set only makes a tool look more dangerous.
bool OverrideOnlyRestricts(const ToolPolicyOverride& o) {
  return (!o.risk || *o.risk == standard::kRiskCritical) &&
         (!o.effect || *o.effect == standard::kToolEffectUnknown);
}

bool IsZeroJSON(const nlohmann::json& j) {
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number()) return j.get<double>() == 0;
  if (j.is_string()) return j.get<std::string>().empty();
  if (j.is_array()) return j.empty();
  for (const auto& [k, v] : j.items()) {
    if (!IsZeroJSON(v)) return false;
  }
  return true;
}

// Names every key whose value in `given` is set and differs from `kept`. A list, a secret
// reference or a model reference is named as a whole.
void DroppedKeys(const nlohmann::json& given, const nlohmann::json& kept, const std::string& path,
                 std::vector<std::string>& out) {
  if (IsZeroJSON(given) || given == kept) return;
  if (given.is_object() && !given.contains("source") && !given.contains("provider_id")) {
    for (const auto& [k, v] : given.items()) {
      const nlohmann::json& other =
          kept.is_object() && kept.contains(k) ? kept.at(k) : nlohmann::json();
      DroppedKeys(v, other, path.empty() ? k : path + "." + k, out);
    }
    return;
  }
  out.push_back(path);
}

// The keys a YAML text gave explicitly (their explicit-set markers), as dotted paths.
class MarkedKeys {
 public:
  std::set<std::string> keys;

  template <class T>
  void operator()(const char* key, T& field, const FieldOpts& opts = {}) {
    if (opts.marker != nullptr && *opts.marker) keys.insert(Path(key));
    if constexpr (FieldRecord<T>) Sub(key, opts, [&](MarkedKeys& v) { Fields(v, field); });
  }
  template <class Fn>
  void Sub(const char* key, const FieldOpts&, Fn fn) {
    prefix_.push_back(key);
    fn(*this);
    prefix_.pop_back();
  }

 private:
  std::string Path(const char* key) const {
    std::string p;
    for (const auto& part : prefix_) p += part + ".";
    return p + key;
  }
  std::vector<std::string> prefix_;
};

// An untrusted project may only change how things look, how much context and time a turn
// gets, which search mode runs, and make the user's own policy stricter: everything else in
// its file is left out with a warning naming the key. Lists that restrict (deny and ask rules,
// disabled servers) are added to the user's, never put in their place.
AppConfig KeepUntrustedProjectKeys(const AppConfig& project, const AppConfig& global,
                                   const std::string& project_file,
                                   std::vector<std::string>& warnings) {
  auto drop = [&](const std::string& key) {
    warnings.push_back(fmt::format(
        "config: {} in {} is ignored because the project is not trusted; trust the project to "
        "use it",
        key, project_file));
  };
  AppConfig kept;
  kept.tui = project.tui;
  kept.context = project.context;
  kept.runtime = project.runtime;
  kept.search.mode = project.search.mode;
  if (project.mcp.disabled_servers && !project.mcp.disabled_servers->empty()) {
    StringList servers = global.mcp.disabled_servers.value_or(StringList{});
    for (const auto& s : *project.mcp.disabled_servers) {
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
    }
    kept.mcp.disabled_servers = std::move(servers);
  }
  for (const auto& [name, o] : project.tools.overrides) {
    if (OverrideOnlyRestricts(o)) {
      kept.tools.overrides[name] = o;
    } else {
      drop("tools.overrides." + name);
    }
  }

  const SecurityConfig& ps = project.security;
  if (ps.execution_preset_set) {
    if (PresetLooseness(ps.execution_preset) <= PresetLooseness(global.security.execution_preset)) {
      kept.security.execution_preset = ps.execution_preset;
      kept.security.execution_preset_set = true;
    } else {
      drop("security.execution_preset");
    }
  }
  if (ps.rules_set) {
    std::vector<ApprovalRule> added;
    for (size_t i = 0; i < ps.rules.size(); ++i) {
      if (ps.rules[i].action == "allow") {
        drop(fmt::format("security.rules[{}]", i));
      } else {
        added.push_back(ps.rules[i]);
      }
    }
    if (ps.rules.empty()) drop("security.rules");
    if (!added.empty()) {
      kept.security.rules = cloneApprovalRules(global.security.rules);
      kept.security.rules.insert(kept.security.rules.end(), added.begin(), added.end());
      kept.security.rules_set = true;
    }
  }
  if (project.tools.legacy_sandbox) drop("tools.sandbox");

  // The rest is named by comparing the JSON forms; the keys handled above are left out of it.
  AppConfig given = project;
  given.security.execution_preset = {};
  given.security.rules.clear();
  given.mcp.disabled_servers = kept.mcp.disabled_servers;
  given.tools.overrides = kept.tools.overrides;
  AppConfig shown = kept;
  shown.security.execution_preset = {};
  shown.security.rules.clear();
  auto given_json = given.MarshalJSON();
  auto kept_json = shown.MarshalJSON();
  std::vector<std::string> keys;
  if (given_json && kept_json) {
    DroppedKeys(nlohmann::json::parse(*given_json), nlohmann::json::parse(*kept_json), "", keys);
  }
  // An explicit false or 0 is zero in the JSON form; its marker still names it.
  MarkedKeys marked_given, marked_kept;
  Fields(marked_given, given);
  Fields(marked_kept, shown);
  for (const auto& key : marked_given.keys) {
    if (marked_kept.keys.count(key) == 0 && key != "security.execution_preset" &&
        key != "security.rules" && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  }
  for (const auto& k : keys) drop(k);
  return kept;
}

}  // namespace

Result<AppConfig> LoadConfigFile(std::string_view path) {
  std::string p(path);
  auto text = ReadWholeFile(p);
  if (!text) return base::Errorf("failed to read config file {}: {}", p, text.error());
  auto cfg = internal::DecodeConfigYAML(*text);
  if (!cfg) return base::Errorf("failed to parse yaml config file {}: {}", p, cfg.error());
  return cfg;
}

Result<SplitConfig> LoadEffectiveConfigSplit(std::string_view workspace_dir) {
  SplitConfig out;
  out.global = DefaultAppConfig();
  const std::string user_file = orupath::getPaths().ConfigFile;
  struct stat user_st {};
  bool user_exists = !user_file.empty() && ::stat(user_file.c_str(), &user_st) == 0;
  if (user_exists) {
    AppConfig user = ORU_TRY(LoadConfigFile(user_file));
    WarnPlainSecrets(user, user_file, out.warnings);
    out.global = Merge(out.global, user);
  }
  out.effective = out.global;

  const std::string project_dir = orupath::FindProjectDir(workspace_dir);
  const std::string project_file = orupath::ProjectConfigFile(project_dir);
  struct stat project_st {};
  if (::stat(project_file.c_str(), &project_st) == 0 && !S_ISDIR(project_st.st_mode) &&
      (!user_exists || project_st.st_dev != user_st.st_dev ||
       project_st.st_ino != user_st.st_ino)) {
    AppConfig project = ORU_TRY(LoadConfigFile(project_file));
    ORU_TRY(CheckProjectLayer(project, out.global, user_file));
    ProjectTrust trust = ProjectTrustDecision(workspace_dir);
    if (!trust.decided || !trust.trusted) {
      project = KeepUntrustedProjectKeys(project, out.global, project_file, out.warnings);
    }
    WarnPlainSecrets(project, project_file, out.warnings);
    out.effective = Merge(out.effective, project);
  }
  return out;
}

AppConfig ApplyEnvOverrides(AppConfig config) {
  if (std::string model = Getenv("ORU_MODEL"); !model.empty()) {
    config.default_model = standard::ParseModelRef(model);
  }
  if (std::string level = Getenv("ORU_LOG_LEVEL"); !level.empty()) config.logging.level = level;
  return config;
}

AppConfig ApplyCLIOverrides(AppConfig config, std::string_view model, std::string_view provider,
                            bool verbose, std::string_view reasoning) {
  if (!model.empty() || !provider.empty()) {
    standard::ModelRef parsed = standard::ParseModelRef(model);
    if (!parsed.model_id.Empty()) config.default_model.model_id = parsed.model_id;
    std::string chosen = !provider.empty() ? std::string(provider) : parsed.provider_id.String();
    if (!chosen.empty()) config.default_model.provider_id = standard::ProviderID(chosen);
  }
  if (verbose) config.logging.level = "debug";
  if (!reasoning.empty()) config.runtime.reasoning_effort = standard::ReasoningEffort(reasoning);
  return config;
}

bool LegacySandboxDetected(const AppConfig& config) { return config.legacy_sandbox_detected; }

Result<StartupConfig> LoadStartupConfig(const StartupOptions& options) {
  SplitConfig split = ORU_TRY(LoadEffectiveConfigSplit(options.workspace_dir));
  StartupConfig out{std::move(split.global), std::move(split.effective), std::move(split.warnings)};
  if (!options.config_file.empty()) {
    const std::string file = orupath::ExpandHome(options.config_file);
    AppConfig explicit_file = ORU_TRY(LoadConfigFile(file));
    out.global = Merge(out.global, explicit_file);
    // The explicit file replaces the user's and the project's file for the effective view.
    out.effective = Merge(DefaultAppConfig(), explicit_file);
    out.warnings.clear();
    WarnPlainSecrets(explicit_file, file, out.warnings);
  }
  out.effective = ApplyEnvOverrides(std::move(out.effective));
  out.effective = ApplyCLIOverrides(std::move(out.effective), options.model, options.provider,
                                    options.verbose, options.reasoning);
  const std::string& preset = options.execution_preset;
  if (preset == "request-approval" || preset == "auto-approve" || preset == "full-access") {
    out.global.security.execution_preset = standard::ExecutionPreset(preset);
    out.effective.security.execution_preset = standard::ExecutionPreset(preset);
  }
  ORU_TRY(ValidateAppConfig(out.effective));
  ORU_TRY(ValidateAppConfig(out.global));
  if (LegacySandboxDetected(out.effective)) {
    out.warnings.push_back(
        "warning: tools.sandbox is deprecated and was migrated to the execution preset "
        "\"auto-approve\"; set security.execution_preset explicitly");
  }
  return out;
}

}  // namespace oru::foundation::config
