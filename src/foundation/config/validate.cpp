// Whole-configuration validation and the sandbox section's own check.
#include <arpa/inet.h>

#include <cctype>

#include <date/tz.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/config/config.h"
#include "foundation/config/internal/helpers.h"
#include "foundation/hostpattern/pattern.h"
#include "foundation/pathglob/pathglob.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;

bool ParsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool ParsesAsCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash);
  std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  for (char c : bits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int n = std::stoi(bits);
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

// "syntax error in pattern", the error of the shell-style matcher.
const Error& ErrBadGlob() {
  static const Error kErr = Error::Sentinel("syntax error in pattern");
  return kErr;
}

// One element of a bracket class; advances over it. False when the class is malformed there.
bool ClassElement(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t width = 1;
  char32_t r = base::DecodeRune(chunk, 0, &width);
  if (r == 0xFFFD && width == 1) return false;
  chunk.remove_prefix(width);
  return !chunk.empty();
}

// Syntax of one star-free chunk of a shell-style pattern.
bool ChunkWellFormed(std::string_view chunk) {
  while (!chunk.empty()) {
    switch (chunk[0]) {
      case '[': {
        chunk.remove_prefix(1);
        if (!chunk.empty() && chunk[0] == '^') chunk.remove_prefix(1);
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          if (!ClassElement(chunk)) return false;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassElement(chunk)) return false;
          }
          ++nrange;
        }
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return false;
        chunk.remove_prefix(1);
        break;
      default: chunk.remove_prefix(1);
    }
  }
  return true;
}

// Whether a shell-style glob ("*", "?", classes with ranges and "^" negation, backslash
// escapes) is well formed; the whole pattern is checked, whatever it would match.
Result<void> CheckGlob(std::string_view pattern) {
  while (!pattern.empty()) {
    while (!pattern.empty() && pattern[0] == '*') pattern.remove_prefix(1);
    bool in_range = false;
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '\\') {
        if (i + 1 < pattern.size()) ++i;
      } else if (c == '[') {
        in_range = true;
      } else if (c == ']') {
        in_range = false;
      } else if (c == '*' && !in_range) {
        break;
      }
    }
    if (!ChunkWellFormed(pattern.substr(0, i))) return ErrBadGlob();
    pattern.remove_prefix(i);
  }
  return base::Ok();
}

Result<void> CheckTimeZone(const std::string& name) {
  if (name == "Local" || name == "UTC") return base::Ok();
  try {
    date::locate_zone(name);
    return base::Ok();
  } catch (const std::exception&) {
    return Error::New(fmt::format("unknown time zone {}", name));
  }
}

bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

Result<void> ValidateSecurity(const SecurityConfig& s) {
  const std::string& preset = s.execution_preset.String();
  if (!OneOf(preset, {"request-approval", "auto-approve", "full-access"})) {
    return Error::New(fmt::format("invalid security.execution_preset {}", Quote(preset)));
  }
  const auto& a = s.approval.auto_approve;
  if (!(a.threshold >= 0 && a.threshold <= 1)) {
    return Error::New(fmt::format(
        "config: security.approval.auto_approve.threshold must be between 0 and 1, got {}",
        base::FormatFloat(a.threshold)));
  }
  if (a.timeout_seconds < 0) {
    return Error::New("config: security.approval.auto_approve.timeout_seconds must be >= 0");
  }
  if (a.max_consecutive_rejections < 0) {
    return Error::New(
        "config: security.approval.auto_approve.max_consecutive_rejections must be >= 0");
  }
  return base::Ok();
}

Result<void> ValidateSchedules(const SchedulesConfig& s) {
  const Duration zero = Duration::zero();
  if (s.max_active < 0) return Error::New("config: schedules.max_active must be >= 0");
  if (s.max_prompt_bytes < 0) return Error::New("config: schedules.max_prompt_bytes must be >= 0");
  if (s.max_concurrent_runs < 1) {
    return Error::New("config: schedules.max_concurrent_runs must be >= 1");
  }
  if (s.min_cron_interval <= zero) {
    return Error::New("config: schedules.min_cron_interval must be > 0");
  }
  if (s.dispatch_grace < zero) return Error::New("config: schedules.dispatch_grace must be >= 0");
  if (s.run_timeout <= zero) return Error::New("config: schedules.run_timeout must be > 0");
  if (s.poll_interval <= zero) return Error::New("config: schedules.poll_interval must be > 0");
  if (s.context_brief_max_chars < 0) {
    return Error::New("config: schedules.context_brief_max_chars must be >= 0");
  }
  if (!s.default_timezone.empty()) {
    if (auto r = CheckTimeZone(s.default_timezone); !r) {
      return Errorf("config: schedules.default_timezone {} is not a valid IANA zone: {}",
                    Quote(s.default_timezone), r.error());
    }
  }
  return base::Ok();
}

Result<void> ValidateRule(const ApprovalRule& rule, size_t index) {
  std::string label = rule.name.empty() ? fmt::format("security.rules[{}]", index)
                                        : fmt::format("security.rules[{}] ({})", index, rule.name);
  if (!OneOf(rule.action, {"deny", "allow", "ask"})) {
    return Error::New(fmt::format("config: {}: action must be deny, allow or ask, got {}", label,
                                  Quote(rule.action)));
  }
  if (!rule.match.Selects()) {
    return Error::New(fmt::format(
        "config: {}: match is empty, which would select every call; write tools: [\"*\"] to say so",
        label));
  }
  for (const StringList* list : {&rule.match.tools, &rule.match.paths, &rule.match.commands}) {
    for (const auto& pattern : *list) {
      if (auto r = CheckGlob(pattern); !r) {
        return Errorf("config: {}: {} is not a valid glob: {}", label, Quote(pattern), r.error());
      }
    }
  }
  for (const auto& path : rule.match.paths) {
    if (auto m = pathglob::Compile(path); !m) {
      return Errorf("config: {}: path pattern is not usable: {}", label, m.error());
    }
  }
  for (const auto& risk : rule.match.risk) {
    if (!OneOf(risk, {"low", "medium", "high", "critical"})) {
      return Error::New(fmt::format("config: {}: risk {} must be low, medium, high or critical",
                                    label, Quote(risk)));
    }
  }
  for (const auto& effect : rule.match.effect) {
    if (!OneOf(effect, {"read_only", "idempotent_write", "non_idempotent_write",
                        "process_transition", "unknown"})) {
      return Error::New(fmt::format(
          "config: {}: effect {} must be read_only, idempotent_write, non_idempotent_write, "
          "process_transition or unknown",
          label, Quote(effect)));
    }
  }
  return base::Ok();
}

Result<void> ValidateModelDatabaseMemory(const AppConfig& c) {
  if (c.default_model.provider_id.Empty() != c.default_model.model_id.Empty()) {
    return Error::New("config: default_model needs both provider_id and model_id");
  }
  if (!OneOf(c.database.driver, {"", "sqlite", "postgres"})) {
    return Error::New(
        fmt::format("config: database driver must be sqlite (postgres is planned), got {}",
                    Quote(c.database.driver)));
  }
  const auto& m = c.memory;
  if (m.summary_max_bytes < 0) return Error::New("config: memory summary_max_bytes must be >= 0");
  if (m.worker_concurrency < 0) return Error::New("config: memory worker_concurrency must be >= 0");
  if (m.backfill_limit < 0) return Error::New("config: memory backfill_limit must be >= 0");
  if (m.phase2_input_limit < 0) return Error::New("config: memory phase2_input_limit must be >= 0");
  if (m.recall_limit < 0) return Error::New("config: memory recall_limit must be >= 0");
  return base::Ok();
}

Result<void> ValidateTUIAndRuntime(const AppConfig& c) {
  if (!OneOf(c.tui.theme, {"automatic", "dark", "light"})) {
    return Error::New(fmt::format("config: tui theme must be automatic, dark, or light, got {}",
                                  Quote(c.tui.theme)));
  }
  const auto& r = c.runtime;
  if (!OneOf(r.reasoning_effort.String(),
             {"", "off", "minimal", "low", "medium", "high", "xhigh", "max"})) {
    return Error::New(fmt::format(
        "config: runtime reasoning_effort must be one of off, minimal, low, medium, high, xhigh, "
        "max, got {}",
        Quote(r.reasoning_effort.String())));
  }
  if (!OneOf(r.steering_mode, {"", "one-at-a-time", "all"})) {
    return Error::New(
        fmt::format("config: runtime steering_mode must be one-at-a-time or all, got {}",
                    Quote(r.steering_mode)));
  }
  if (!OneOf(r.follow_up_mode, {"", "one-at-a-time", "all"})) {
    return Error::New(
        fmt::format("config: runtime follow_up_mode must be one-at-a-time or all, got {}",
                    Quote(r.follow_up_mode)));
  }
  const auto& l = r.long_task;
  if (l.max_cycles < 0 || l.max_wall_time < Duration::zero() || l.max_tool_calls < 0 ||
      l.stagnation_cycles < 1 || l.repeated_error_limit < 1) {
    return Error::New(
        "config: runtime.long_task limits must be non-negative and stagnation/repeated-error "
        "limits must be at least 1");
  }
  return base::Ok();
}

Result<void> ValidateTools(const ToolsConfig& t) {
  if (t.process.max_concurrent < 1) {
    return Error::New("config: tools.process.max_concurrent must be at least 1");
  }
  const auto& k = t.task;
  if (k.max_depth < 0) {
    return Error::New("config: tools.task.max_depth must not be negative (0 forbids delegation)");
  }
  if (k.max_live_subagents < 1) {
    return Error::New("config: tools.task.max_live_subagents must be at least 1");
  }
  if (k.max_live_total < 1)
    return Error::New("config: tools.task.max_live_total must be at least 1");
  if (!OneOf(k.subagent_thinking, {"", "inherit", "off"})) {
    return Error::New(
        fmt::format("config: tools.task.subagent_thinking must be inherit or off, got {}",
                    Quote(k.subagent_thinking)));
  }
  if (k.max_frozen_tools_bytes < 0) {
    return Error::New("config: tools.task.max_frozen_tools_bytes must not be negative");
  }
  if (k.teammate_idle_ttl < Duration::zero()) {
    return Error::New("config: tools.task.teammate_idle_ttl must not be negative");
  }
  if (!k.merge_check.empty() && internal::TrimSpace(k.merge_check[0]).empty()) {
    return Error::New("config: tools.task.merge_check must start with a command");
  }
  return base::Ok();
}

Result<void> ValidateContext(const ContextConfig& c) {
  double soft = c.soft_threshold, hard = c.hard_threshold, emergency = c.emergency_threshold;
  if (!(soft > 0 && soft < 1)) {
    return Error::New(
        fmt::format("config: context soft_threshold must be between 0 and 1.0, got {:f}", soft));
  }
  if (!(soft < hard && hard < 1)) {
    return Error::New(fmt::format(
        "config: context hard_threshold must be between soft_threshold and 1.0, got {:f}", hard));
  }
  if (!(hard < emergency && emergency <= 1)) {
    return Error::New(fmt::format(
        "config: context emergency_threshold must be > hard_threshold and <= 1.0, got {:f}",
        emergency));
  }
  return base::Ok();
}

Result<void> ValidateProviders(const std::map<standard::ProviderID, ProviderConfig>& providers) {
  for (const auto& [id, p] : providers) {
    if (p.credential) {
      if (auto r = p.credential->Validate(); !r) {
        return Errorf("config: provider {} credential: {}", id.String(), r.error());
      }
    }
    for (const auto& [model, m] : p.models) {
      auto prefix = fmt::format("config: provider {} model {}", id.String(), model);
      if (m.context_window && *m.context_window < 1) {
        return Error::New(prefix + ": context_window must be greater than zero");
      }
      if (m.max_input && *m.max_input < 0) {
        return Error::New(prefix + ": max_input must be non-negative");
      }
      if (m.max_output && *m.max_output < 0) {
        return Error::New(prefix + ": max_output must be non-negative");
      }
      if (m.context_window && m.max_input && *m.max_input > *m.context_window) {
        return Error::New(fmt::format("{}: max_input ({}) cannot exceed context_window ({})",
                                      prefix, *m.max_input, *m.context_window));
      }
      if (m.context_window && m.max_output && *m.max_output > *m.context_window) {
        return Error::New(fmt::format("{}: max_output ({}) cannot exceed context_window ({})",
                                      prefix, *m.max_output, *m.context_window));
      }
    }
  }
  return base::Ok();
}

Result<void> ValidateSecret(const SecretSetting& s, const std::string& key) {
  if (!s.ref) return base::Ok();
  if (auto r = s.ref->Validate(); !r) return Errorf("config: {}: {}", key, r.error());
  return base::Ok();
}

Result<void> ValidateSecretKeys(const AppConfig& c) {
  for (const auto& [id, key] : c.search.keys) ORU_TRY(ValidateSecret(key, "search.keys." + id));
  return ValidateSecret(c.zizuveve.api_key, "zizuveve.api_key");
}

}  // namespace

Result<void> SandboxConfig::Validate() const {
  const std::pair<const char*, const StringList*> patterns[] = {
      {"allowed_domains", &allowed_domains},
      {"denied_domains", &denied_domains},
      {"exclude_domains", &exclude_domains},
  };
  for (const auto& [key, list] : patterns) {
    for (const auto& entry : *list) {
      if (auto p = foundation::hostpattern::ParsePattern(entry); !p) {
        return Errorf("sandbox.{}: {}", key, p.error());
      }
    }
  }
  for (const auto& entry : denied_resolved_addresses) {
    if (!ParsesAsCIDR(entry) && !ParsesAsIP(entry)) {
      return Error::New(
          fmt::format("sandbox.denied_resolved_addresses: {} is not an IP or CIDR", Quote(entry)));
    }
  }
  for (const auto& [name, mode] : credentials.env_vars) {
    std::string m = internal::Lower(internal::TrimSpace(mode));
    if (m != "mask" && m != "deny") {
      return Error::New(
          fmt::format("sandbox.credentials.env_vars: {} must be mask or deny", Quote(name)));
    }
  }
  for (const auto& expr : credentials.extract) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(expr, options);
    if (!re.ok()) {
      return Errorf("sandbox.credentials.extract: {} does not compile: {}", Quote(expr),
                    Error::New(re.error()));
    }
  }
  for (const auto& [path, handling] : credentials.files) {
    if (internal::TrimSpace(path).empty()) {
      return Error::New("sandbox.credentials.files: an empty path is not a credential file");
    }
  }
  for (const auto& socket : compat.allow_unix_sockets) {
    if (internal::TrimSpace(socket).empty()) {
      return Error::New("sandbox.compat.allow_unix_sockets: an empty socket path is not allowed");
    }
  }
  for (const auto& service : compat.extra_mach_services) {
    if (internal::TrimSpace(service).empty()) {
      return Error::New("sandbox.compat.extra_mach_services: an empty service name is not allowed");
    }
  }
  for (const auto& path : filesystem.denied_paths) {
    bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                 path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (!path.starts_with('/') && !drive) {
      return Error::New(fmt::format(
          "sandbox.filesystem.denied_paths: {} must be an absolute path or pattern", Quote(path)));
    }
  }
  return base::Ok();
}

Result<void> ValidateAppConfig(const AppConfig& c) {
  ORU_TRY(c.media.Validate());
  ORU_TRY(ValidateSecurity(c.security));
  ORU_TRY(ValidateSchedules(c.schedules));
  for (size_t i = 0; i < c.security.rules.size(); ++i)
    ORU_TRY(ValidateRule(c.security.rules[i], i));
  ORU_TRY(ValidateModelDatabaseMemory(c));
  ORU_TRY(ValidateTUIAndRuntime(c));
  ORU_TRY(ValidateTools(c.tools));
  if (!OneOf(c.observability.tracing.exporter, {"", "otlp"})) {
    return Error::New("config: observability.tracing.exporter must be otlp");
  }
  ORU_TRY(ValidateContext(c.context));
  ORU_TRY(ValidateProviders(c.providers));
  ORU_TRY(ValidateSecretKeys(c));
  ORU_TRY(c.browser.Validate());
  ORU_TRY(c.computer.Validate());
  ORU_TRY(c.sandbox.Validate());
  ORU_TRY(ValidateA2A(c.a2a));
  ORU_TRY(ValidateBot(c.bot));
  return base::Ok();
}

}  // namespace oru::foundation::config
