#include "workspace/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "base/gofmt.h"
#include "foundation/config/load.h"
#include "foundation/config/yaml_doc.h"
#include "foundation/config/yaml_fields.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::workspace {

namespace orupath = foundation::orupath;

namespace {

std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// ---- encoding ----

void EmitFloat(YAML::Emitter& out, double v) { out << base::FormatFloat(v); }

void EmitContext(YAML::Emitter& out, const config::ContextConfig& c) {
  const auto& s = c.shake;
  const auto& r = c.sticky_rules;
  out << YAML::BeginMap;
  out << YAML::Key << "soft_threshold" << YAML::Value;
  EmitFloat(out, c.soft_threshold);
  out << YAML::Key << "hard_threshold" << YAML::Value;
  EmitFloat(out, c.hard_threshold);
  out << YAML::Key << "emergency_threshold" << YAML::Value;
  EmitFloat(out, c.emergency_threshold);
  out << YAML::Key << "auto_compact" << YAML::Value << c.auto_compact;
  out << YAML::Key << "system_budget_tokens" << YAML::Value << c.system_budget_tokens;
  out << YAML::Key << "skill_budget_tokens" << YAML::Value << c.skill_budget_tokens;
  out << YAML::Key << "memory_budget_tokens" << YAML::Value << c.memory_budget_tokens;
  out << YAML::Key << "safety_margin_tokens" << YAML::Value << c.safety_margin_tokens;
  out << YAML::Key << "shake" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << s.enabled;
  out << YAML::Key << "protected_recent_tool_tokens" << YAML::Value
      << s.protected_recent_tool_tokens;
  out << YAML::Key << "min_estimated_savings" << YAML::Value << s.min_estimated_savings;
  out << YAML::Key << "min_result_tokens" << YAML::Value << s.min_result_tokens;
  out << YAML::Key << "result_window_threshold_chars" << YAML::Value
      << s.result_window_threshold_chars;
  out << YAML::Key << "result_window_head_chars" << YAML::Value << s.result_window_head_chars;
  out << YAML::Key << "result_window_tail_chars" << YAML::Value << s.result_window_tail_chars;
  out << YAML::EndMap;
  out << YAML::Key << "sticky_rules" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << r.enabled;
  out << YAML::Key << "max_rules" << YAML::Value << r.max_rules;
  out << YAML::Key << "max_tokens" << YAML::Value << r.max_tokens;
  out << YAML::EndMap;
  out << YAML::EndMap;
}

void EmitList(YAML::Emitter& out, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& v : list) out << v;
  out << YAML::EndSeq;
}

void EmitText(YAML::Emitter& out, const char* key, const std::string& v) {
  if (!v.empty()) out << YAML::Key << key << YAML::Value << v;
}

void EmitSkills(YAML::Emitter& out, const config::SkillsConfig& s) {
  // Block style would put an empty mapping's "{}" on a line of its own.
  if (s == config::SkillsConfig{}) out << YAML::Flow;
  out << YAML::BeginMap;
  EmitList(out, "workspace_dirs", s.workspace_dirs);
  EmitList(out, "global_dirs", s.global_dirs);
  EmitText(out, "hub_url", s.hub_url);
  EmitText(out, "github_api_url", s.github_api_url);
  if (s.semantic_audit) out << YAML::Key << "semantic_audit" << YAML::Value << *s.semantic_audit;
  out << YAML::EndMap;
}

void EmitHooks(YAML::Emitter& out, const std::vector<config::HookConfig>& hooks) {
  if (hooks.empty()) return;
  out << YAML::Key << "hooks" << YAML::Value << YAML::BeginSeq;
  for (const auto& h : hooks) {
    out << YAML::BeginMap;
    EmitText(out, "name", h.name);
    EmitText(out, "event", h.event);
    EmitText(out, "matcher", h.matcher);
    EmitText(out, "command", h.command);
    if (h.timeout_seconds != 0) {
      out << YAML::Key << "timeout_seconds" << YAML::Value << h.timeout_seconds;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

}  // namespace

// The keys of a settings file; the YAML reader walks them.

template <class V>
void Fields(V& v, Settings& s) {
  v("default_model", s.DefaultModel);
  v("execution_preset", s.ExecutionPreset);
  v("context", s.Context);
  v("skills", s.Skills);
  v("hooks", s.Hooks);
  v("workspace_roots", s.WorkspaceRoots);
}

namespace internal {

base::Result<std::string> encodeSettings(const Settings& settings) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    if (settings.DefaultModel) {
      out << YAML::Key << "default_model" << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "provider_id" << YAML::Value
          << settings.DefaultModel->provider_id.String();
      out << YAML::Key << "model_id" << YAML::Value << settings.DefaultModel->model_id.String();
      out << YAML::EndMap;
    }
    if (settings.ExecutionPreset && !settings.ExecutionPreset->Empty()) {
      out << YAML::Key << "execution_preset" << YAML::Value << settings.ExecutionPreset->String();
    }
    if (settings.Context) {
      out << YAML::Key << "context" << YAML::Value;
      EmitContext(out, *settings.Context);
    }
    if (settings.Skills) {
      out << YAML::Key << "skills" << YAML::Value;
      EmitSkills(out, *settings.Skills);
    }
    EmitHooks(out, settings.Hooks);
    EmitList(out, "workspace_roots", settings.WorkspaceRoots);
    out << YAML::EndMap;
    if (!out.good()) return base::Error::New(out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

base::Result<Settings> decodeSettings(std::string_view text) {
  YAML::Node root = ORU_TRY(config::ParseYAML(text));
  Settings s;
  // Settings are not a configuration layer: no explicit-set markers.
  ORU_TRY(config::ReadYamlRecord(root, s, config::Markers::kLeave));
  return s;
}

}  // namespace internal

base::Result<Settings> LoadSettings(std::string_view path) {
  const std::string p(path);
  auto text = config::ReadConfigFileIfExists(p);
  if (!text) return base::Errorf("read workspace settings {}: {}", p, text.error());
  if (!*text) return Settings{};
  auto settings = internal::decodeSettings(**text);
  if (!settings) return base::Errorf("parse workspace settings {}: {}", p, settings.error());
  return settings;
}

base::Result<void> SaveSettings(std::string_view path,
                                const std::optional<standard::ModelRef>& default_model,
                                const std::optional<standard::ExecutionPreset>& execution_preset,
                                const std::optional<config::ContextConfig>& context,
                                const std::optional<config::SkillsConfig>& skills,
                                const std::vector<config::HookConfig>& hooks,
                                const std::vector<std::string>& workspace_roots) {
  const std::string target(path);
  const std::string dir = orupath::Dir(target);
  if (auto made = foundation::fsstore::MkdirAll(dir, 0700); !made) {
    return base::Errorf("create workspace directory: {}", made.error());
  }
  Settings s{default_model, execution_preset, context, skills, hooks, workspace_roots};
  auto text = internal::encodeSettings(s);
  if (!text) return base::Errorf("encode workspace settings: {}", text.error());

  std::string tmpl = orupath::Join(dir, "config-XXXXXX.yaml");
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    return base::Errorf("create workspace settings: {}",
                        PathError("open", orupath::Join(dir, "config-*.yaml"), errno));
  }
  const std::string tmp = tmpl;
  auto fail = [&](std::string_view step, base::Error cause) {
    ::unlink(tmp.c_str());
    return base::Errorf("{} workspace settings: {}", step, cause);
  };
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write", PathError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close", PathError("close", tmp, errno));
  if (::chmod(tmp.c_str(), 0600) != 0) return fail("secure", PathError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return fail("replace",
                base::Error::New(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(err))));
  }
  return base::Ok();
}

base::Result<void> InheritSettings(std::string_view user_config_path,
                                   std::string_view target_path) {
  Settings s;
  struct stat st {};
  if (::stat(std::string(user_config_path).c_str(), &st) == 0) {
    auto user = config::LoadConfigFile(user_config_path);
    if (!user) return base::Errorf("read user settings: {}", user.error());
    if (!user->default_model.model_id.Empty()) s.DefaultModel = user->default_model;
    if (!user->security.execution_preset.Empty()) {
      s.ExecutionPreset = user->security.execution_preset;
    }
    s.Context = user->context;
    s.Skills = user->skills;
    s.Hooks = user->tools.hooks;
    s.WorkspaceRoots = user->tools.workspace_roots;
  }
  return SaveSettings(target_path, s.DefaultModel, s.ExecutionPreset, s.Context, s.Skills, s.Hooks,
                      s.WorkspaceRoots);
}

}  // namespace oru::workspace
