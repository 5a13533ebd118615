#include "foundation/config/config.h"

#include <chrono>

#include "foundation/config/internal/helpers.h"

namespace oru::foundation::config {

using namespace std::chrono_literals;

bool RuleMatch::Selects() const {
  return !tools.empty() || !paths.empty() || !commands.empty() || !risk.empty() ||
         !effect.empty() || outside_workspace;
}

std::vector<ApprovalRule> cloneApprovalRules(const std::vector<ApprovalRule>& rules) {
  return rules;
}

Duration HookConfig::Timeout() const {
  if (timeout_seconds > 0) return base::SaturatingSeconds(timeout_seconds);
  return 10s;
}

std::string NormalizeMotion(std::string_view motion) {
  return internal::Lower(internal::TrimSpace(motion)) == "reduced" ? "reduced" : "full";
}

std::string NormalizeSendKey(std::string_view key) {
  return internal::Lower(internal::TrimSpace(key)) == "ctrl+enter" ? "ctrl+enter" : "enter";
}

bool SandboxConfig::IsZero() const {
  return allowed_domains.empty() && denied_domains.empty() && denied_resolved_addresses.empty() &&
         exclude_domains.empty() && credentials.env_vars.empty() && credentials.files.empty() &&
         credentials.inject_hosts.empty() && credentials.extract.empty() &&
         !compat.allow_pty.has_value() && !compat.allow_local_binding &&
         compat.allow_unix_sockets.empty() && !compat.allow_all_unix_sockets &&
         compat.extra_mach_services.empty() && !compat.allow_apple_events &&
         filesystem.denied_paths.empty() && !fail_if_unavailable;
}

base::Result<SecretValue> SecretSetting::Resolve(const base::Context& ctx,
                                                 SecretResolver& resolver) const {
  if (ref) return resolver.Resolve(ctx, *ref);
  if (plain.empty()) return SecretValue();
  return SecretValue(plain);
}

base::Result<SecretValue> SearchConfig::Key(const base::Context& ctx, SecretResolver& resolver,
                                            std::string_view provider) const {
  auto it = keys.find(std::string(provider));
  if (it == keys.end()) return SecretValue();
  return it->second.Resolve(ctx, resolver);
}

namespace {

ProviderConfig BuiltInProvider(const char* protocol, const char* env_key) {
  ProviderConfig p;
  p.protocol = standard::ProtocolID(protocol);
  SecretRef ref;
  ref.Source = kSourceEnv;
  ref.Key = env_key;
  p.credential = ref;
  p.timeout = 120s;
  return p;
}

}  // namespace

AppConfig DefaultAppConfig() {
  AppConfig c;

  c.providers[standard::ProviderID("openai")] =
      BuiltInProvider("openai-chat-completions", "OPENAI_API_KEY");
  c.providers[standard::ProviderID("anthropic")] =
      BuiltInProvider("anthropic-messages", "ANTHROPIC_API_KEY");
  c.providers[standard::ProviderID("openrouter")] =
      BuiltInProvider("openai-chat-completions", "OPENROUTER_API_KEY");

  auto& ctx = c.context;
  ctx.soft_threshold = 0.7;
  ctx.hard_threshold = 0.85;
  ctx.emergency_threshold = 0.95;
  ctx.auto_compact = true;
  ctx.system_budget_tokens = 4000;
  ctx.skill_budget_tokens = 8000;
  ctx.memory_budget_tokens = 8000;
  ctx.safety_margin_tokens = 4000;
  ctx.shake = {true, 30000, 2000, 256, 8192, 4096, 1024};
  ctx.sticky_rules = {true, 16, 2048};

  auto& rt = c.runtime;
  rt.default_tool_timeout = 60s;
  rt.graceful_timeout = 30s;
  rt.compaction_timeout = 120s;
  rt.max_cycles_per_turn = 200;
  rt.reasoning_effort = standard::ReasoningEffort("high");
  rt.steering_mode = "one-at-a-time";
  rt.follow_up_mode = "one-at-a-time";
  rt.provider_retry = {4, 1s, 30s, 0.2};
  rt.long_task.max_cycles = 256;
  rt.long_task.stagnation_cycles = 4;
  rt.long_task.repeated_error_limit = 4;
  rt.long_task.finalization = true;

  c.security.execution_preset = standard::kExecutionPresetAutoApprove;
  c.security.approval.auto_approve = {"", 0.75, 180, 3};

  auto& tools = c.tools;
  tools.auto_approve_read = true;
  tools.workspace_roots = {"."};
  tools.process.max_concurrent = 10;
  tools.process.enabled = true;
  tools.task.max_depth = 1;
  tools.task.max_live_subagents = 8;
  tools.task.max_live_total = 16;
  tools.task.teammate_idle_ttl = 30min;
  tools.task.subagent_thinking = "off";
  tools.task.max_frozen_tools_bytes = 262144;

  c.search.mode = "priority";
  c.search.providers = StringList{"tavily", "exa"};

  c.mcp.config_files = {"~/.oru/mcp.json", ".oru/mcp.json"};

  auto& mem = c.memory;
  mem.phase2_input_limit = 40;
  mem.backfill_limit = 20;
  mem.recall_limit = 5;
  mem.enabled = true;
  mem.generate_memories = true;
  mem.use_memories = true;

  auto& sch = c.schedules;
  sch.enabled = true;
  sch.max_active = 50;
  sch.max_prompt_bytes = 8192;
  sch.max_concurrent_runs = 2;
  sch.min_cron_interval = 5min;
  sch.dispatch_grace = 2min;
  sch.run_timeout = 2h;
  sch.poll_interval = 30s;
  sch.history_retention = 2160h;
  sch.history_per_schedule = 100;
  sch.context_brief_max_chars = 4000;

  c.skills.workspace_dirs = {".oru/skills", ".pi/skills", ".agents/skills", ".agent/skills"};
  c.skills.global_dirs = {"~/.oru/skills", "~/.pi/agent/skills", "~/.agents/skills",
                          "~/.agent/skills"};
  c.skills.hub_url = kDefaultSkillsHubURL;
  c.skills.github_api_url = kDefaultGitHubAPIURL;
  c.skills.semantic_audit = true;

  c.github.api_url = kDefaultGitHubAPIURL;

  c.browser = browser::DefaultConfig();
  c.computer = computer::DefaultConfig();

  auto& tui = c.tui;
  tui.theme = "dark";
  tui.mouse = true;
  tui.scrollbar = "default";
  tui.motion = "full";
  tui.show_reasoning = true;
  tui.show_images = true;
  tui.auto_resize_images = true;
  tui.send_key = "enter";
  tui.notifications = "auto";

  c.logging.level = "info";
  c.logging.format = "json";
  c.observability.tracing.exporter = "otlp";

  c.a2a = DefaultA2AConfig();
  c.media = DefaultMediaConfig();
  return c;
}

}  // namespace oru::foundation::config
