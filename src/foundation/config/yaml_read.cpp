#include "foundation/config/yaml_read.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/gofmt.h"
#include "foundation/config/yaml_doc.h"

namespace oru::foundation::config::internal {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

// The YAML 1.2 core-schema kind of a node, for messages and plain-scalar resolution.
std::string KindOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (n.Tag() == "!") return "!!str";
  static const RE2 kInt(R"([-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+))");
  static const RE2 kFloat(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  static const RE2 kBool("true|True|TRUE|false|False|FALSE");
  const std::string& s = n.Scalar();
  if (RE2::FullMatch(s, kBool)) return "!!bool";
  if (RE2::FullMatch(s, kInt)) return "!!int";
  if (RE2::FullMatch(s, kFloat)) return "!!float";
  return "!!str";
}

// Converts a node into JSON for records whose JSON reader lives with their owner.
Json ToJson(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (n.IsMap()) {
    Json o = Json::object();
    for (auto it = n.begin(); it != n.end(); ++it) o[it->first.Scalar()] = ToJson(it->second);
    return o;
  }
  if (n.IsSequence()) {
    Json a = Json::array();
    for (const auto& e : n) a.push_back(ToJson(e));
    return a;
  }
  std::string kind = KindOf(n);
  const std::string& s = n.Scalar();
  if (kind == "!!bool") return s[0] == 't' || s[0] == 'T';
  if (kind == "!!int") {
    long long v = 0;
    if (YAML::convert<long long>::decode(n, v)) return v;
  }
  if (kind == "!!float") {
    double v = 0;
    if (YAML::convert<double>::decode(n, v)) return v;
  }
  return s;
}

class Dec {
 public:
  std::optional<Error> err;

  static bool Given(const YAML::Node& m, const char* k) {
    if (!m.IsMap()) return false;
    YAML::Node v = m[k];
    return v.IsDefined() && !v.IsNull();
  }

  // The mapping under k; a null node when absent, an error when not a mapping.
  YAML::Node Map(const YAML::Node& m, const char* k) {
    if (!Given(m, k)) return YAML::Node();
    YAML::Node v = m[k];
    if (!v.IsMap()) {
      Fail(v, fmt::format("the {} section", k));
      return YAML::Node();
    }
    return v;
  }

  void Str(const YAML::Node& m, const char* k, std::string& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    if (!v.IsScalar()) return Fail(v, "string");
    out = v.Scalar();
  }
  template <typename Tag>
  void Str(const YAML::Node& m, const char* k, standard::TypedString<Tag>& out) {
    std::string s = out.String();
    Str(m, k, s);
    out = standard::TypedString<Tag>(std::move(s));
  }

  void Bool(const YAML::Node& m, const char* k, bool& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    bool b = false;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<bool>::decode(v, b)) {
      return Fail(v, "bool");
    }
    out = b;
  }

  void Int(const YAML::Node& m, const char* k, int64_t& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    long long n = 0;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<long long>::decode(v, n)) {
      return Fail(v, "int64");
    }
    out = n;
  }

  void UInt(const YAML::Node& m, const char* k, uint64_t& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    unsigned long long n = 0;
    if (!v.IsScalar() || v.Tag() == "!" || v.Scalar().starts_with('-') ||
        !YAML::convert<unsigned long long>::decode(v, n)) {
      return Fail(v, "uint64");
    }
    out = n;
  }

  void Float(const YAML::Node& m, const char* k, double& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    double d = 0;
    std::string kind = v.IsScalar() ? KindOf(v) : "";
    if ((kind != "!!int" && kind != "!!float") || !YAML::convert<double>::decode(v, d)) {
      return Fail(v, "float64");
    }
    out = d;
  }

  // Duration texts only: "90s", "1h30m"; a bare number is refused.
  void Dur(const YAML::Node& m, const char* k, Duration& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    if (!v.IsScalar() || KindOf(v) != "!!str") return Fail(v, "a duration");
    auto d = base::ParseDuration(v.Scalar());
    if (!d) {
      if (!err) err = Errorf(v, fmt::format("invalid duration {}", base::Quote(v.Scalar())));
      return;
    }
    out = *d;
  }

  void OptBool(const YAML::Node& m, const char* k, std::optional<bool>& out) {
    if (!Given(m, k)) return;
    bool b = false;
    Bool(m, k, b);
    out = b;
  }

  void OptInt(const YAML::Node& m, const char* k, std::optional<int64_t>& out) {
    if (!Given(m, k)) return;
    int64_t n = 0;
    Int(m, k, n);
    out = n;
  }

  void List(const YAML::Node& m, const char* k, StringList& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    if (!v.IsSequence()) return Fail(v, "[]string");
    StringList items;
    for (const auto& e : v) {
      if (e.IsNull()) {
        items.emplace_back();
      } else if (e.IsScalar()) {
        items.push_back(e.Scalar());
      } else {
        return Fail(e, "string");
      }
    }
    out = std::move(items);
  }

  void List(const YAML::Node& m, const char* k, OptionalList& out) {
    if (!Given(m, k)) return;
    StringList items;
    List(m, k, items);
    out = std::move(items);
  }

  void StrMap(const YAML::Node& m, const char* k, StringMap& out) {
    YAML::Node v = Map(m, k);
    if (!v.IsMap()) return;
    StringMap result;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->second.IsNull()) {
        result[it->first.Scalar()] = "";
      } else if (it->second.IsScalar()) {
        result[it->first.Scalar()] = it->second.Scalar();
      } else {
        return Fail(it->second, "string");
      }
    }
    out = std::move(result);
  }

  SecretRef RefOf(const YAML::Node& v) {
    SecretRef ref;
    Str(v, "source", ref.Source);
    Str(v, "key", ref.Key);
    Str(v, "service", ref.Service);
    Str(v, "account", ref.Account);
    Str(v, "command", ref.Command);
    List(v, "args", ref.Args);
    Str(v, "path", ref.Path);
    return ref;
  }

  // A text here is most likely the secret itself, pasted in: it is never shown.
  void Ref(const YAML::Node& m, const char* k, std::optional<SecretRef>& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    if (!v.IsMap()) return Fail(v, fmt::format("the {} section", k), Shown::kNever);
    out = RefOf(v);
  }

  // A reference mapping, or a plain text (the older form) taken as the secret itself.
  void Secret(const YAML::Node& v, SecretSetting& out) {
    if (v.IsNull()) return;
    if (v.IsScalar()) {
      out.plain = v.Scalar();
    } else if (v.IsMap()) {
      out.ref = RefOf(v);
    } else {
      Fail(v, "a string or a secret reference");
    }
  }

  void Secrets(const YAML::Node& m, const char* k, SecretMap& out) {
    YAML::Node v = Map(m, k);
    if (!v.IsMap()) return;
    SecretMap result;
    for (auto it = v.begin(); it != v.end() && !err; ++it) {
      Secret(it->second, result[it->first.Scalar()]);
    }
    out = std::move(result);
  }

  // A mapping with provider_id and model_id; the text form is refused.
  void Model(const YAML::Node& m, const char* k, standard::ModelRef& out) {
    if (!Given(m, k)) return;
    YAML::Node v = m[k];
    if (!v.IsMap()) return Fail(v, "a model reference");
    Str(v, "provider_id", out.provider_id);
    Str(v, "model_id", out.model_id);
  }

  enum class Shown { kValue, kNever };
  void Fail(const YAML::Node& v, const std::string& want, Shown show = Shown::kValue) {
    if (err) return;
    std::string shown =
        v.IsScalar() && show == Shown::kValue ? fmt::format(" `{}`", v.Scalar()) : "";
    err = Errorf(v, fmt::format("cannot unmarshal {}{} into {}", KindOf(v), shown, want));
  }

  static Error Errorf(const YAML::Node& v, const std::string& what) {
    return Error::New(fmt::format("yaml: line {}: {}", v.Mark().line + 1, what));
  }
};

// Sequence of mappings under k, each handed to fn.
template <typename Fn>
void EachMapping(Dec& d, const YAML::Node& m, const char* k, Fn fn) {
  if (!Dec::Given(m, k)) return;
  YAML::Node v = m[k];
  if (!v.IsSequence()) return d.Fail(v, fmt::format("a list under {}", k));
  for (const auto& e : v) {
    if (e.IsNull()) {
      fn(YAML::Node());
      continue;
    }
    if (!e.IsMap()) return d.Fail(e, fmt::format("an entry of {}", k));
    fn(e);
  }
}

ProviderConfig ReadProvider(Dec& d, const YAML::Node& n) {
  ProviderConfig p;
  d.Str(n, "protocol", p.protocol);
  d.Str(n, "base_url", p.base_url);
  d.Ref(n, "credential", p.credential);
  d.StrMap(n, "headers", p.headers);
  d.Dur(n, "timeout", p.timeout);
  YAML::Node models = d.Map(n, "models");
  if (models.IsMap()) {
    for (auto it = models.begin(); it != models.end(); ++it) {
      const YAML::Node& mv = it->second;
      if (!mv.IsNull() && !mv.IsMap()) {
        d.Fail(mv, "a model override");
        break;
      }
      try {
        p.models[it->first.Scalar()] = ToJson(mv).get<standard::ModelOverride>();
      } catch (const std::exception& e) {
        if (!d.err) d.err = Dec::Errorf(mv, fmt::format("model {}: {}", it->first.Scalar(), e.what()));
      }
    }
  }
  return p;
}

ContextConfig ReadContext(Dec& d, const YAML::Node& n) {
  ContextConfig c;
  d.Float(n, "soft_threshold", c.soft_threshold);
  d.Float(n, "hard_threshold", c.hard_threshold);
  d.Float(n, "emergency_threshold", c.emergency_threshold);
  d.Bool(n, "auto_compact", c.auto_compact);
  d.Int(n, "system_budget_tokens", c.system_budget_tokens);
  d.Int(n, "skill_budget_tokens", c.skill_budget_tokens);
  d.Int(n, "memory_budget_tokens", c.memory_budget_tokens);
  d.Int(n, "safety_margin_tokens", c.safety_margin_tokens);
  YAML::Node s = d.Map(n, "shake");
  d.Bool(s, "enabled", c.shake.enabled);
  d.Int(s, "protected_recent_tool_tokens", c.shake.protected_recent_tool_tokens);
  d.Int(s, "min_estimated_savings", c.shake.min_estimated_savings);
  d.Int(s, "min_result_tokens", c.shake.min_result_tokens);
  d.Int(s, "result_window_threshold_chars", c.shake.result_window_threshold_chars);
  d.Int(s, "result_window_head_chars", c.shake.result_window_head_chars);
  d.Int(s, "result_window_tail_chars", c.shake.result_window_tail_chars);
  YAML::Node r = d.Map(n, "sticky_rules");
  d.Bool(r, "enabled", c.sticky_rules.enabled);
  d.Int(r, "max_rules", c.sticky_rules.max_rules);
  d.Int(r, "max_tokens", c.sticky_rules.max_tokens);
  c.auto_compact_set = Dec::Given(n, "auto_compact");
  c.shake_set = s.IsMap();
  c.sticky_rule_set = r.IsMap();
  return c;
}

RuntimeConfig ReadRuntime(Dec& d, const YAML::Node& n) {
  RuntimeConfig r;
  d.Dur(n, "default_tool_timeout", r.default_tool_timeout);
  d.Dur(n, "graceful_timeout", r.graceful_timeout);
  d.Dur(n, "compaction_timeout", r.compaction_timeout);
  d.Int(n, "max_cycles_per_turn", r.max_cycles_per_turn);
  d.Str(n, "reasoning_effort", r.reasoning_effort);
  d.Str(n, "steering_mode", r.steering_mode);
  d.Str(n, "follow_up_mode", r.follow_up_mode);
  YAML::Node pr = d.Map(n, "provider_retry");
  d.Int(pr, "max_attempts", r.provider_retry.max_attempts);
  d.Dur(pr, "base_delay", r.provider_retry.base_delay);
  d.Dur(pr, "max_delay", r.provider_retry.max_delay);
  d.Float(pr, "jitter", r.provider_retry.jitter);
  YAML::Node lt = d.Map(n, "long_task");
  auto& l = r.long_task;
  d.Int(lt, "max_cycles", l.max_cycles);
  d.Dur(lt, "max_wall_time", l.max_wall_time);
  d.Int(lt, "max_tool_calls", l.max_tool_calls);
  d.Int(lt, "stagnation_cycles", l.stagnation_cycles);
  d.Int(lt, "repeated_error_limit", l.repeated_error_limit);
  d.Bool(lt, "finalization", l.finalization);
  l.max_cycles_set = Dec::Given(lt, "max_cycles");
  l.max_wall_time_set = Dec::Given(lt, "max_wall_time");
  l.max_tool_calls_set = Dec::Given(lt, "max_tool_calls");
  l.stagnation_set = Dec::Given(lt, "stagnation_cycles");
  l.repeated_error_set = Dec::Given(lt, "repeated_error_limit");
  l.finalization_set = Dec::Given(lt, "finalization");
  return r;
}

SecurityConfig ReadSecurity(Dec& d, const YAML::Node& n) {
  SecurityConfig s;
  d.Str(n, "execution_preset", s.execution_preset);
  s.execution_preset_set = Dec::Given(n, "execution_preset");
  YAML::Node aa = d.Map(d.Map(n, "approval"), "auto_approve");
  auto& a = s.approval.auto_approve;
  d.Str(aa, "model", a.model);
  d.Float(aa, "threshold", a.threshold);
  d.Int(aa, "timeout_seconds", a.timeout_seconds);
  d.Int(aa, "max_consecutive_rejections", a.max_consecutive_rejections);
  s.approval_model_set = Dec::Given(aa, "model");
  s.approval_threshold_set = Dec::Given(aa, "threshold");
  s.approval_timeout_set = Dec::Given(aa, "timeout_seconds");
  s.approval_rejections_set = Dec::Given(aa, "max_consecutive_rejections");
  s.approval_set = s.approval_model_set || s.approval_threshold_set || s.approval_timeout_set ||
                   s.approval_rejections_set;
  EachMapping(d, n, "rules", [&](const YAML::Node& r) {
    ApprovalRule rule;
    d.Str(r, "name", rule.name);
    YAML::Node m = d.Map(r, "match");
    d.List(m, "tools", rule.match.tools);
    d.List(m, "paths", rule.match.paths);
    d.List(m, "commands", rule.match.commands);
    d.Bool(m, "outside_workspace", rule.match.outside_workspace);
    d.List(m, "risk", rule.match.risk);
    d.List(m, "effect", rule.match.effect);
    d.Str(r, "action", rule.action);
    d.Str(r, "reason", rule.reason);
    s.rules.push_back(std::move(rule));
  });
  s.rules_set = Dec::Given(n, "rules");
  return s;
}

ToolsConfig ReadTools(Dec& d, const YAML::Node& n) {
  ToolsConfig t;
  d.Dur(n, "bash_timeout", t.bash_timeout);
  d.Bool(n, "auto_approve_read", t.auto_approve_read);
  t.auto_approve_read_set = Dec::Given(n, "auto_approve_read");
  d.List(n, "workspace_roots", t.workspace_roots);
  d.Str(n, "search_engine", t.search_engine);
  YAML::Node ov = d.Map(n, "overrides");
  if (ov.IsMap()) {
    for (auto it = ov.begin(); it != ov.end(); ++it) {
      const YAML::Node& e = it->second;
      ToolPolicyOverride p;
      if (!e.IsNull() && !e.IsMap()) {
        d.Fail(e, "a tool override");
        break;
      }
      std::string s;
      if (Dec::Given(e, "effect")) {
        d.Str(e, "effect", s);
        p.effect = standard::ToolEffectClass(s);
      }
      if (Dec::Given(e, "risk")) {
        d.Str(e, "risk", s);
        p.risk = standard::RiskLevel(s);
      }
      if (Dec::Given(e, "concurrency")) {
        d.Str(e, "concurrency", s);
        p.concurrency = standard::ToolConcurrencyPolicy(s);
      }
      t.overrides[it->first.Scalar()] = std::move(p);
    }
  }
  YAML::Node pr = d.Map(n, "process");
  d.Int(pr, "max_concurrent", t.process.max_concurrent);
  d.Bool(pr, "enabled", t.process.enabled);
  t.process.enabled_set = Dec::Given(pr, "enabled");
  YAML::Node k = d.Map(n, "task");
  d.Int(k, "max_depth", t.task.max_depth);
  d.Int(k, "max_live_subagents", t.task.max_live_subagents);
  d.Int(k, "max_live_total", t.task.max_live_total);
  d.Str(k, "model", t.task.model);
  d.List(k, "agent_dirs", t.task.agent_dirs);
  d.Str(k, "worktree_root", t.task.worktree_root);
  d.List(k, "merge_check", t.task.merge_check);
  d.Bool(k, "remote_enabled", t.task.remote_enabled);
  d.Dur(k, "teammate_idle_ttl", t.task.teammate_idle_ttl);
  d.Str(k, "subagent_thinking", t.task.subagent_thinking);
  d.Int(k, "max_frozen_tools_bytes", t.task.max_frozen_tools_bytes);
  d.Bool(k, "legacy_fork_turns", t.task.legacy_fork_turns);
  EachMapping(d, n, "hooks", [&](const YAML::Node& h) {
    HookConfig hook;
    d.Str(h, "name", hook.name);
    d.Str(h, "event", hook.event);
    d.Str(h, "matcher", hook.matcher);
    d.Str(h, "command", hook.command);
    d.Int(h, "timeout_seconds", hook.timeout_seconds);
    t.hooks.push_back(std::move(hook));
  });
  d.OptBool(n, "sandbox", t.legacy_sandbox);
  return t;
}

MemoryConfig ReadMemory(Dec& d, const YAML::Node& n) {
  MemoryConfig m;
  d.Int(n, "worker_concurrency", m.worker_concurrency);
  d.Dur(n, "lease", m.lease);
  d.Int(n, "max_retries", m.max_retries);
  d.Dur(n, "phase2_cooldown", m.phase2_cooldown);
  d.Int(n, "summary_max_bytes", m.summary_max_bytes);
  d.Int(n, "phase2_input_limit", m.phase2_input_limit);
  d.Int(n, "backfill_limit", m.backfill_limit);
  d.Int(n, "recall_limit", m.recall_limit);
  d.Bool(n, "enabled", m.enabled);
  d.Bool(n, "generate_memories", m.generate_memories);
  d.Bool(n, "use_memories", m.use_memories);
  YAML::Node sr = d.Map(n, "search_ranking");
  d.Bool(sr, "disabled", m.search_ranking.disabled);
  d.Float(sr, "term_weight", m.search_ranking.term_weight);
  d.Float(sr, "recency_weight", m.search_ranking.recency_weight);
  d.Float(sr, "usage_weight", m.search_ranking.usage_weight);
  d.Dur(sr, "half_life", m.search_ranking.half_life);
  d.Bool(n, "query_expansion", m.query_expansion);
  m.enabled_set = Dec::Given(n, "enabled");
  m.generate_set = Dec::Given(n, "generate_memories");
  m.use_set = Dec::Given(n, "use_memories");
  return m;
}

SchedulesConfig ReadSchedules(Dec& d, const YAML::Node& n) {
  SchedulesConfig s;
  d.Bool(n, "enabled", s.enabled);
  s.enabled_set = Dec::Given(n, "enabled");
  d.Int(n, "max_active", s.max_active);
  d.Int(n, "max_prompt_bytes", s.max_prompt_bytes);
  d.Int(n, "max_concurrent_runs", s.max_concurrent_runs);
  d.Dur(n, "min_cron_interval", s.min_cron_interval);
  d.Dur(n, "dispatch_grace", s.dispatch_grace);
  d.Dur(n, "run_timeout", s.run_timeout);
  d.Dur(n, "poll_interval", s.poll_interval);
  d.Dur(n, "history_retention", s.history_retention);
  d.Int(n, "history_per_schedule", s.history_per_schedule);
  d.Str(n, "default_timezone", s.default_timezone);
  d.Int(n, "context_brief_max_chars", s.context_brief_max_chars);
  return s;
}

TUIConfig ReadTUI(Dec& d, const YAML::Node& n) {
  TUIConfig t;
  d.Str(n, "theme", t.theme);
  d.Bool(n, "mouse", t.mouse);
  d.Str(n, "scrollbar", t.scrollbar);
  d.Str(n, "motion", t.motion);
  d.Bool(n, "show_reasoning", t.show_reasoning);
  d.Bool(n, "show_images", t.show_images);
  d.Bool(n, "hide_thinking", t.hide_thinking);
  d.Bool(n, "confirm_on_quit", t.confirm_on_quit);
  d.Bool(n, "auto_resize_images", t.auto_resize_images);
  d.Str(n, "send_key", t.send_key);
  d.Bool(n, "timestamps", t.timestamps);
  d.Str(n, "notifications", t.notifications);
  d.List(n, "scoped_models", t.scoped_models);
  t.mouse_set = Dec::Given(n, "mouse");
  t.scrollbar_set = Dec::Given(n, "scrollbar");
  t.motion_set = Dec::Given(n, "motion");
  t.show_reasoning_set = Dec::Given(n, "show_reasoning");
  t.show_images_set = Dec::Given(n, "show_images");
  t.hide_thinking_set = Dec::Given(n, "hide_thinking");
  t.confirm_on_quit_set = Dec::Given(n, "confirm_on_quit");
  t.auto_resize_set = Dec::Given(n, "auto_resize_images");
  t.send_key_set = Dec::Given(n, "send_key");
  t.timestamps_set = Dec::Given(n, "timestamps");
  t.notifications_set = Dec::Given(n, "notifications");
  return t;
}

LoggingConfig ReadLogging(Dec& d, const YAML::Node& n) {
  LoggingConfig l;
  d.Str(n, "level", l.level);
  d.Str(n, "file_path", l.file_path);
  d.Str(n, "format", l.format);
  d.UInt(n, "max_size", l.max_size);
  d.OptBool(n, "rotate_daily", l.rotate_daily);
  d.OptBool(n, "compress", l.compress);
  d.OptInt(n, "max_backups", l.max_backups);
  d.Dur(n, "max_age", l.max_age);
  return l;
}

SandboxConfig ReadSandbox(Dec& d, const YAML::Node& n) {
  SandboxConfig s;
  d.List(n, "allowed_domains", s.allowed_domains);
  d.List(n, "denied_domains", s.denied_domains);
  d.List(n, "denied_resolved_addresses", s.denied_resolved_addresses);
  d.List(n, "exclude_domains", s.exclude_domains);
  YAML::Node cr = d.Map(n, "credentials");
  d.StrMap(cr, "env_vars", s.credentials.env_vars);
  d.StrMap(cr, "files", s.credentials.files);
  d.List(cr, "inject_hosts", s.credentials.inject_hosts);
  d.List(cr, "extract", s.credentials.extract);
  YAML::Node cp = d.Map(n, "compat");
  d.OptBool(cp, "allow_pty", s.compat.allow_pty);
  d.Bool(cp, "allow_local_binding", s.compat.allow_local_binding);
  d.List(cp, "allow_unix_sockets", s.compat.allow_unix_sockets);
  d.Bool(cp, "allow_all_unix_sockets", s.compat.allow_all_unix_sockets);
  d.List(cp, "extra_mach_services", s.compat.extra_mach_services);
  d.Bool(cp, "allow_apple_events", s.compat.allow_apple_events);
  d.List(d.Map(n, "filesystem"), "denied_paths", s.filesystem.denied_paths);
  d.Bool(n, "fail_if_unavailable", s.fail_if_unavailable);
  return s;
}

A2AConfig ReadA2A(Dec& d, const YAML::Node& n) {
  A2AConfig a;
  YAML::Node c = d.Map(n, "client");
  d.Bool(c, "enabled", a.client.enabled);
  d.Int(c, "timeout_ms", a.client.timeout_ms);
  d.Str(c, "default_trust", a.client.default_trust);
  d.OptBool(c, "allow_http_loopback", a.client.allow_http_loopback);
  d.Bool(c, "allow_http_lan", a.client.allow_http_lan);
  d.Ref(c, "peer_token_ref", a.client.peer_token_ref);
  YAML::Node s = d.Map(n, "server");
  d.Bool(s, "enabled", a.server.enabled);
  d.Str(s, "mode", a.server.mode);
  d.Str(s, "name", a.server.name);
  d.Str(s, "listen", a.server.listen);
  d.Str(s, "advertise_url", a.server.advertise_url);
  YAML::Node tls = d.Map(s, "tls");
  d.Str(tls, "mode", a.server.tls.mode);
  d.Ref(tls, "cert_ref", a.server.tls.cert_ref);
  d.Ref(tls, "key_ref", a.server.tls.key_ref);
  d.Ref(tls, "client_ca_ref", a.server.tls.client_ca);
  d.List(s, "skills", a.server.skills);
  if (Dec::Given(s, "peers")) a.server.peers.emplace();
  EachMapping(d, s, "peers", [&](const YAML::Node& p) {
    A2APeerConfig peer;
    d.Str(p, "id", peer.id);
    d.Str(p, "trust", peer.trust);
    d.Str(p, "profile", peer.profile);
    d.List(p, "skills", peer.skills);
    YAML::Node tools = d.Map(p, "tools");
    d.List(tools, "allow", peer.tools.allow);
    d.List(tools, "deny", peer.tools.deny);
    d.Str(p, "workspace", peer.workspace);
    YAML::Node lim = d.Map(p, "limits");
    d.Int(lim, "rpm", peer.limits.rpm);
    d.Int(lim, "concurrent", peer.limits.concurrent);
    d.Int(lim, "tokens_per_day", peer.limits.tokens_per_day);
    a.server.peers->push_back(std::move(peer));
  });
  YAML::Node r = d.Map(n, "registry");
  d.Bool(r, "publish", a.registry.publish);
  d.Bool(r, "discover", a.registry.discover);
  d.List(r, "urls", a.registry.urls);
  d.List(r, "discover_urls", a.registry.discover_urls);
  d.List(r, "publish_urls", a.registry.publish_urls);
  d.OptBool(r, "probe_enabled", a.registry.probe_enabled);
  d.Dur(r, "cache_ttl", a.registry.cache_ttl);
  d.Ref(r, "token_ref", a.registry.token_ref);
  d.Ref(r, "discover_token_ref", a.registry.discover_token_ref);
  d.Ref(r, "publish_token_ref", a.registry.publish_token_ref);
  d.Str(r, "trace_query", a.registry.trace_query);
  YAML::Node id = d.Map(n, "identity");
  d.Ref(id, "key_ref", a.identity.key_ref);
  d.List(id, "revoked_keys", a.identity.revoked_keys);
  YAML::Node l = d.Map(n, "limits");
  auto& lim = a.limits;
  d.Int(l, "max_hops", lim.max_hops);
  d.Int(l, "max_delegations_per_task", lim.max_delegations_per_task);
  d.Dur(l, "task_ttl", lim.task_ttl);
  d.Dur(l, "max_task_ttl", lim.max_task_ttl);
  d.Int(l, "max_prompt_bytes", lim.max_prompt_bytes);
  d.Int(l, "max_response_bytes", lim.max_response_bytes);
  d.Int(l, "report_inline_bytes", lim.report_inline_bytes);
  d.Int(l, "inbound_concurrent", lim.inbound_concurrent);
  d.Int(l, "inbound_per_peer", lim.inbound_per_peer);
  d.Int(l, "untrusted_concurrent", lim.untrusted_concurrent);
  d.Int(l, "unauthenticated_rps", lim.unauthenticated_rps);
  d.Int(l, "unauthenticated_concurrent", lim.unauthenticated_concurrent);
  d.Int(l, "queue_depth", lim.queue_depth);
  d.Int(l, "peer_rpm", lim.peer_rpm);
  d.Int(l, "token_budget_per_task", lim.token_budget_per_task);
  d.Int(l, "circuit_breaker_failures", lim.circuit_breaker_failures);
  d.Dur(l, "circuit_breaker_window", lim.circuit_breaker_window);
  d.Dur(l, "circuit_breaker_open", lim.circuit_breaker_open);
  d.Int(l, "max_retries", lim.max_retries);
  YAML::Node tr = d.Map(n, "trace");
  d.Bool(tr, "capture_bodies", a.trace.capture_bodies);
  d.Str(tr, "trace_ui_url", a.trace.trace_ui_url);
  return a;
}

BotConfig ReadBot(Dec& d, const YAML::Node& n) {
  BotConfig b;
  d.Bool(n, "enabled", b.enabled);
  d.Str(n, "execution_preset", b.execution_preset);
  d.Bool(n, "allow_full_access", b.allow_full_access);
  d.Model(n, "default_model", b.default_model);
  YAML::Node auth = d.Map(n, "auth");
  d.Str(auth, "mode", b.auth.mode);
  d.Dur(auth, "pairing_ttl", b.auth.pairing_ttl);
  d.List(auth, "allow_users", b.auth.allow_users);
  YAML::Node lim = d.Map(n, "limits");
  d.Int(lim, "max_prompt_bytes", b.limits.max_prompt_bytes);
  d.Int(lim, "max_attachments", b.limits.max_attachments);
  d.Int(lim, "max_attachment_bytes", b.limits.max_attachment_bytes);
  d.Int(lim, "max_concurrent_turns", b.limits.max_concurrent_turns);
  d.Dur(lim, "turn_timeout", b.limits.turn_timeout);
  YAML::Node f = d.Map(n, "feishu");
  d.Bool(f, "enabled", b.feishu.enabled);
  d.Str(f, "app_id", b.feishu.app_id);
  d.Ref(f, "app_secret_ref", b.feishu.app_secret_ref);
  d.Str(f, "domain", b.feishu.domain);
  d.Bool(f, "require_mention", b.feishu.require_mention);
  d.Bool(f, "streaming", b.feishu.streaming);
  d.Dur(f, "card_update_interval", b.feishu.card_update_interval);
  d.Model(f, "default_model", b.feishu.default_model);
  d.Int(f, "workspace_id", b.feishu.workspace_id);
  YAML::Node c = d.Map(n, "clawbot");
  auto& cb = b.clawbot;
  d.Bool(c, "enabled", cb.enabled);
  d.Str(c, "channel_version", cb.channel_version);
  d.Str(c, "bot_agent", cb.bot_agent);
  d.Str(c, "base_url", cb.base_url);
  d.Str(c, "cdn_base_url", cb.cdn_base_url);
  d.Str(c, "account_file", cb.account_file);
  d.Dur(c, "long_poll_timeout", cb.long_poll_timeout);
  d.Int(c, "media_max_bytes", cb.media_max_bytes);
  d.OptBool(c, "typing", cb.typing);
  d.Str(c, "output_format", cb.output_format);
  d.Bool(c, "voice_bubble", cb.voice_bubble);
  d.Str(c, "voice_reply", cb.voice_reply);
  d.Model(c, "default_model", cb.default_model);
  d.Int(c, "workspace_id", cb.workspace_id);
  return b;
}

void ReadMediaModel(Dec& d, const YAML::Node& n, bool& enabled, standard::ModelRef& model,
                    standard::MediaProtocol& protocol, std::string& base_url) {
  d.Bool(n, "enabled", enabled);
  d.Model(n, "default_model", model);
  d.Str(n, "protocol", protocol);
  d.Str(n, "base_url", base_url);
}

MediaConfig ReadMedia(Dec& d, const YAML::Node& n) {
  MediaConfig m;
  d.Bool(n, "enabled", m.enabled);
  d.Str(n, "output_dir", m.output_dir);
  YAML::Node caps = d.Map(n, "capabilities");
  YAML::Node io = d.Map(caps, "image");
  auto& img = m.capabilities.image;
  ReadMediaModel(d, io, img.enabled, img.default_model, img.protocol, img.base_url);
  YAML::Node idf = d.Map(io, "defaults");
  d.Str(idf, "size", img.defaults.size);
  d.Str(idf, "quality", img.defaults.quality);
  d.Int(idf, "count", img.defaults.count);
  YAML::Node il = d.Map(io, "limits");
  d.Int(il, "max_count", img.limits.max_count);
  d.Int(il, "max_reference_images", img.limits.max_reference_images);
  d.Int(il, "max_reference_bytes", img.limits.max_reference_bytes);
  d.Int(il, "download_max_bytes", img.limits.download_max_bytes);
  d.Dur(io, "timeout", img.timeout);
  d.OptBool(io, "auto_present", img.auto_present);
  d.OptBool(io, "return_image_to_model", img.return_image_to_model);
  YAML::Node so = d.Map(caps, "speech");
  auto& sp = m.capabilities.speech;
  ReadMediaModel(d, so, sp.enabled, sp.default_model, sp.protocol, sp.base_url);
  YAML::Node sdf = d.Map(so, "defaults");
  d.Str(sdf, "voice", sp.defaults.voice);
  d.Str(sdf, "format", sp.defaults.format);
  d.Float(sdf, "speed", sp.defaults.speed);
  d.Dur(so, "timeout", sp.timeout);
  d.OptBool(so, "auto_present", sp.auto_present);
  YAML::Node to = d.Map(caps, "transcribe");
  auto& tr = m.capabilities.transcribe;
  ReadMediaModel(d, to, tr.enabled, tr.default_model, tr.protocol, tr.base_url);
  d.Str(d.Map(to, "defaults"), "language", tr.defaults.language);
  d.Dur(to, "timeout", tr.timeout);
  YAML::Node dec = d.Map(to, "decoder");
  d.List(dec, "command", tr.decoder.command);
  d.Dur(dec, "timeout", tr.decoder.timeout);
  d.Int(dec, "max_output_bytes", tr.decoder.max_output_bytes);
  d.Int(dec, "sample_rate", tr.decoder.sample_rate);
  YAML::Node tc = d.Map(to, "tencent");
  d.Ref(tc, "secret_id_ref", tr.tencent.secret_id);
  d.Ref(tc, "secret_key_ref", tr.tencent.secret_key);
  d.Str(tc, "region", tr.tencent.region);
  d.Str(tc, "engine", tr.tencent.engine);
  return m;
}

template <typename Record>
void Section(Dec& d, const YAML::Node& root, const char* key, Record& out,
             Record (*read)(Dec&, const YAML::Node&)) {
  YAML::Node n = d.Map(root, key);
  if (n.IsMap() && !d.err) out = read(d, n);
}

Result<AppConfig> Decode(const YAML::Node& root) {
  AppConfig c;
  if (!root.IsDefined() || root.IsNull()) return c;
  if (!root.IsMap()) {
    return Dec::Errorf(root, fmt::format("cannot unmarshal {} into the configuration", KindOf(root)));
  }
  Dec d;
  d.Model(root, "default_model", c.default_model);
  YAML::Node providers = d.Map(root, "providers");
  if (providers.IsMap()) {
    for (auto it = providers.begin(); it != providers.end() && !d.err; ++it) {
      const YAML::Node& pv = it->second;
      if (!pv.IsNull() && !pv.IsMap()) {
        d.Fail(pv, "a provider");
        break;
      }
      c.providers[standard::ProviderID(it->first.Scalar())] = ReadProvider(d, pv);
    }
  }
  Section(d, root, "context", c.context, ReadContext);
  Section(d, root, "runtime", c.runtime, ReadRuntime);
  Section(d, root, "security", c.security, ReadSecurity);
  Section(d, root, "tools", c.tools, ReadTools);
  if (YAML::Node s = d.Map(root, "search"); s.IsMap()) {
    d.Str(s, "mode", c.search.mode);
    d.List(s, "providers", c.search.providers);
    d.Secrets(s, "keys", c.search.keys);
  }
  if (YAML::Node z = d.Map(root, "zizuveve"); z.IsMap()) {
    if (Dec::Given(z, "api_key")) d.Secret(z["api_key"], c.zizuveve.api_key);
    d.Str(z, "base_url", c.zizuveve.base_url);
    d.Str(z, "model", c.zizuveve.model);
  }
  if (YAML::Node m = d.Map(root, "mcp"); m.IsMap()) {
    d.List(m, "config_files", c.mcp.config_files);
    d.List(m, "disabled_servers", c.mcp.disabled_servers);
  }
  Section(d, root, "memory", c.memory, ReadMemory);
  Section(d, root, "schedules", c.schedules, ReadSchedules);
  if (YAML::Node s = d.Map(root, "skills"); s.IsMap()) {
    d.List(s, "workspace_dirs", c.skills.workspace_dirs);
    d.List(s, "global_dirs", c.skills.global_dirs);
    d.Str(s, "hub_url", c.skills.hub_url);
    d.Str(s, "github_api_url", c.skills.github_api_url);
    d.OptBool(s, "semantic_audit", c.skills.semantic_audit);
  }
  if (YAML::Node g = d.Map(root, "github"); g.IsMap()) {
    d.Str(g, "api_url", c.github.api_url);
    d.Ref(g, "token", c.github.token);
  }
  if (YAML::Node b = d.Map(root, "browser"); b.IsMap() && !d.err) {
    if (auto r = c.browser.UnmarshalYAML(b); !r) d.err = r.error();
  }
  if (YAML::Node m = d.Map(root, "computer"); m.IsMap() && !d.err) {
    if (auto r = c.computer.UnmarshalYAML(m); !r) d.err = r.error();
  }
  Section(d, root, "tui", c.tui, ReadTUI);
  if (YAML::Node s = d.Map(root, "storage"); s.IsMap()) d.Str(s, "data_dir", c.storage.data_dir);
  if (YAML::Node s = d.Map(root, "database"); s.IsMap()) {
    d.Str(s, "driver", c.database.driver);
    d.Str(s, "dsn", c.database.dsn);
  }
  Section(d, root, "logging", c.logging, ReadLogging);
  if (YAML::Node o = d.Map(root, "observability"); o.IsMap()) {
    YAML::Node t = d.Map(o, "tracing");
    auto& tr = c.observability.tracing;
    d.Str(t, "exporter", tr.exporter);
    d.Str(t, "endpoint", tr.endpoint);
    d.Bool(t, "enabled", tr.enabled);
    tr.enabled_set = Dec::Given(t, "enabled");
  }
  Section(d, root, "sandbox", c.sandbox, ReadSandbox);
  Section(d, root, "a2a", c.a2a, ReadA2A);
  Section(d, root, "bot", c.bot, ReadBot);
  Section(d, root, "media", c.media, ReadMedia);
  if (d.err) return *d.err;
  return c;
}

}  // namespace

Result<AppConfig> DecodeConfigYAML(std::string_view text) {
  YAML::Node root = ORU_TRY(ParseYAML(text));
  try {
    return Decode(root);
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace oru::foundation::config::internal
