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

// ---- decoding ----

// Reads typed values out of a parsed document; the first failure is kept.
struct Decoder {
  std::optional<base::Error> err;

  static bool Given(const YAML::Node& m, const char* key) {
    if (!m.IsMap()) return false;
    YAML::Node v = m[key];
    return v && !v.IsNull();
  }
  void Fail(const YAML::Node& v, std::string_view want) {
    if (err) return;
    std::string shown = v.IsScalar() ? fmt::format(" `{}`", v.Scalar()) : "";
    const char* kind = v.IsMap() ? "!!map" : v.IsSequence() ? "!!seq" : "!!str";
    err = base::Error::New(fmt::format("yaml: line {}: cannot unmarshal {}{} into {}",
                                       v.Mark().line + 1, kind, shown, want));
  }
  template <typename T>
  void Scalar(const YAML::Node& m, const char* key, T& out, std::string_view want) {
    if (!Given(m, key)) return;
    YAML::Node v = m[key];
    if (!v.IsScalar()) return Fail(v, want);
    try {
      out = v.as<T>();
    } catch (const YAML::Exception&) {
      Fail(v, want);
    }
  }
  void Str(const YAML::Node& m, const char* key, std::string& out) {
    Scalar(m, key, out, "string");
  }
  void Int(const YAML::Node& m, const char* key, int64_t& out) { Scalar(m, key, out, "int"); }
  void Float(const YAML::Node& m, const char* key, double& out) { Scalar(m, key, out, "float64"); }
  void Bool(const YAML::Node& m, const char* key, bool& out) { Scalar(m, key, out, "bool"); }
  void OptBool(const YAML::Node& m, const char* key, std::optional<bool>& out) {
    if (!Given(m, key)) return;
    bool b = false;
    Bool(m, key, b);
    if (!err) out = b;
  }
  void StrList(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
    if (!Given(m, key)) return;
    YAML::Node v = m[key];
    if (!v.IsSequence()) return Fail(v, "[]string");
    for (const auto& e : v) {
      if (!e.IsScalar()) return Fail(e, "string");
      out.push_back(e.Scalar());
    }
  }
  // The mapping under key, or a null node (not a mapping) when absent; anything else fails.
  YAML::Node Map(const YAML::Node& m, const char* key, std::string_view want) {
    if (!Given(m, key)) return YAML::Node();
    YAML::Node v = m[key];
    if (!v.IsMap()) {
      Fail(v, want);
      return YAML::Node();
    }
    return v;
  }
};

config::ContextConfig DecodeContext(Decoder& d, const YAML::Node& n) {
  config::ContextConfig c;
  d.Float(n, "soft_threshold", c.soft_threshold);
  d.Float(n, "hard_threshold", c.hard_threshold);
  d.Float(n, "emergency_threshold", c.emergency_threshold);
  d.Bool(n, "auto_compact", c.auto_compact);
  d.Int(n, "system_budget_tokens", c.system_budget_tokens);
  d.Int(n, "skill_budget_tokens", c.skill_budget_tokens);
  d.Int(n, "memory_budget_tokens", c.memory_budget_tokens);
  d.Int(n, "safety_margin_tokens", c.safety_margin_tokens);
  YAML::Node s = d.Map(n, "shake", "ShakeConfig");
  d.Bool(s, "enabled", c.shake.enabled);
  d.Int(s, "protected_recent_tool_tokens", c.shake.protected_recent_tool_tokens);
  d.Int(s, "min_estimated_savings", c.shake.min_estimated_savings);
  d.Int(s, "min_result_tokens", c.shake.min_result_tokens);
  d.Int(s, "result_window_threshold_chars", c.shake.result_window_threshold_chars);
  d.Int(s, "result_window_head_chars", c.shake.result_window_head_chars);
  d.Int(s, "result_window_tail_chars", c.shake.result_window_tail_chars);
  YAML::Node r = d.Map(n, "sticky_rules", "StickyRuleConfig");
  d.Bool(r, "enabled", c.sticky_rules.enabled);
  d.Int(r, "max_rules", c.sticky_rules.max_rules);
  d.Int(r, "max_tokens", c.sticky_rules.max_tokens);
  return c;
}

config::SkillsConfig DecodeSkills(Decoder& d, const YAML::Node& n) {
  config::SkillsConfig s;
  d.StrList(n, "workspace_dirs", s.workspace_dirs);
  d.StrList(n, "global_dirs", s.global_dirs);
  d.Str(n, "hub_url", s.hub_url);
  d.Str(n, "github_api_url", s.github_api_url);
  d.OptBool(n, "semantic_audit", s.semantic_audit);
  return s;
}

}  // namespace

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
  if (!root || root.IsNull()) return s;
  Decoder d;
  if (!root.IsMap()) {
    d.Fail(root, "workspace.Settings");
    return *d.err;
  }
  try {
    if (YAML::Node m = d.Map(root, "default_model", "ModelRef"); m.IsMap()) {
      std::string provider, model;
      d.Str(m, "provider_id", provider);
      d.Str(m, "model_id", model);
      s.DefaultModel = standard::ModelRef{standard::ProviderID(provider), standard::ModelID(model)};
    }
    if (Decoder::Given(root, "execution_preset")) {
      std::string preset;
      d.Str(root, "execution_preset", preset);
      s.ExecutionPreset = standard::ExecutionPreset(preset);
    }
    if (YAML::Node c = d.Map(root, "context", "ContextConfig"); c.IsMap())
      s.Context = DecodeContext(d, c);
    if (YAML::Node k = d.Map(root, "skills", "SkillsConfig"); k.IsMap())
      s.Skills = DecodeSkills(d, k);
    if (Decoder::Given(root, "hooks")) {
      YAML::Node hooks = root["hooks"];
      if (!hooks.IsSequence()) {
        d.Fail(hooks, "[]config.HookConfig");
      } else {
        for (const auto& h : hooks) {
          if (!h.IsMap()) {
            d.Fail(h, "config.HookConfig");
            break;
          }
          config::HookConfig hook;
          d.Str(h, "name", hook.name);
          d.Str(h, "event", hook.event);
          d.Str(h, "matcher", hook.matcher);
          d.Str(h, "command", hook.command);
          d.Int(h, "timeout_seconds", hook.timeout_seconds);
          s.Hooks.push_back(std::move(hook));
        }
      }
    }
    d.StrList(root, "workspace_roots", s.WorkspaceRoots);
  } catch (const YAML::Exception& e) {
    return base::Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (d.err) return *d.err;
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
