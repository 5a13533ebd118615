#include "foundation/config/load.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/gofmt.h"
#include "foundation/config/internal.h"
#include "foundation/config/trust.h"
#include "foundation/config/yaml_read.h"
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

bool IsCommandRef(const SecretSetting& s) {
  return s.ref && s.ref->Source == store::credentials::kSourceCommand;
}

bool RiskBelowCritical(const ToolPolicyOverride& o) {
  return o.risk.has_value() && *o.risk != standard::kRiskCritical;
}

// A project nobody trusted must not run commands or send credentials and requests elsewhere
// through its file: those keys are left out, each with a warning. A trusted project keeps them.
AppConfig StripUntrustedProjectKeys(AppConfig project, const std::string& project_file,
                                    std::vector<std::string>& warnings) {
  auto drop = [&](const std::string& key) {
    warnings.push_back(fmt::format(
        "config: {} in {} is ignored because the project is not trusted; trust the project to "
        "use it",
        key, project_file));
  };
  if (!project.tools.hooks.empty()) {
    drop("tools.hooks");
    project.tools.hooks.clear();
  }
  for (auto& [id, p] : project.providers) {
    if (!p.base_url.empty()) {
      drop(fmt::format("providers.{}.base_url", id.String()));
      p.base_url.clear();
    }
    if (p.credential) {
      drop(fmt::format("providers.{}.credential", id.String()));
      p.credential.reset();
    }
  }
  if (project.github.token && project.github.token->Source == store::credentials::kSourceCommand) {
    drop("github.token");
    project.github.token.reset();
  }
  for (auto it = project.search.keys.begin(); it != project.search.keys.end();) {
    if (IsCommandRef(it->second)) {
      drop("search.keys." + it->first);
      it = project.search.keys.erase(it);
    } else {
      ++it;
    }
  }
  if (IsCommandRef(project.zizuveve.api_key)) {
    drop("zizuveve.api_key");
    project.zizuveve.api_key.ref.reset();
  }
  if (!project.github.api_url.empty()) {
    drop("github.api_url");
    project.github.api_url.clear();
  }
  if (project.security.rules_set) {
    std::vector<ApprovalRule> kept;
    for (size_t i = 0; i < project.security.rules.size(); ++i) {
      const auto& rule = project.security.rules[i];
      if (rule.action == "allow") {
        drop(fmt::format("security.rules[{}]", i));
      } else {
        kept.push_back(rule);
      }
    }
    // A list that held only allow rules says nothing once they are gone; it must not clear the
    // user's rules either.
    if (kept.empty() && !project.security.rules.empty()) project.security.rules_set = false;
    project.security.rules = std::move(kept);
  }
  for (auto it = project.tools.overrides.begin(); it != project.tools.overrides.end();) {
    const ToolPolicyOverride& o = it->second;
    bool to_read_only = o.effect && *o.effect == standard::kToolEffectReadOnly;
    if (RiskBelowCritical(o) || to_read_only) {
      drop(fmt::format("tools.overrides.{}", it->first));
      it = project.tools.overrides.erase(it);
    } else {
      ++it;
    }
  }
  if (!project.tools.task.merge_check.empty()) {
    drop("tools.task.merge_check");
    project.tools.task.merge_check.clear();
  }
  if (!project.logging.file_path.empty()) {
    drop("logging.file_path");
    project.logging.file_path.clear();
  }
  // These addresses receive the GitHub token, the skills directory token and the classifier
  // key; server lists name programs to start.
  const std::pair<const char*, std::string*> addresses[] = {
      {"skills.hub_url", &project.skills.hub_url},
      {"skills.github_api_url", &project.skills.github_api_url},
      {"zizuveve.base_url", &project.zizuveve.base_url},
  };
  for (const auto& [key, value] : addresses) {
    if (!value->empty()) {
      drop(key);
      value->clear();
    }
  }
  if (!project.mcp.config_files.empty()) {
    drop("mcp.config_files");
    project.mcp.config_files.clear();
  }
  return project;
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
    WarnPlainSecrets(project, project_file, out.warnings);
    ProjectTrust trust = ProjectTrustDecision(workspace_dir);
    if (!trust.decided || !trust.trusted) {
      project = StripUntrustedProjectKeys(std::move(project), project_file, out.warnings);
    }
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
