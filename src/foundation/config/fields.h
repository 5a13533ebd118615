// The fields of every configuration record, listed once. The YAML reader, the JSON form, the
// merge of layers and the zero test walk these lists (field_walk.h); a record's keys are the
// YAML and JSON keys.
//
// A walker is called as v(key, field, opts) for each field, and as v.Sub(key, opts, fn) for a
// mapping that has no record type of its own; fn(v) then lists that mapping's fields.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/config/config.h"

namespace oru::foundation::config {

// How the merge of layers treats a field (Merge, merge.cpp). The default follows the type: a
// positive number, a non-empty text, list or map entry, a present optional value, true, or a
// non-empty model or secret replaces the lower layer's value.
enum class MergeRule : uint8_t {
  kDefault,
  kNonZero,         // any number but 0 replaces, negative ones too
  kMarked,          // only an explicit-set marker replaces (an explicit false or 0 too)
  kMarkedOrSet,     // the marker, or a value the default rule would take
  kReplaceEntries,  // map entries replace the lower layer's entry whole
  kByHand,          // merge.cpp handles it
};

struct FieldOpts {
  bool always = false;     // JSON: written even when zero
  bool* marker = nullptr;  // set when a YAML text gives the key with a non-null value
  MergeRule merge = MergeRule::kDefault;
  bool text_duration = false;  // JSON: "1m30s" instead of nanoseconds; 0 and below left out
  bool yaml_only = false;      // never in the JSON form
  bool secret = false;         // values masked in the redacted copy
};

inline constexpr FieldOpts kAlways{.always = true};

template <class V>
void Fields(V& v, SecretRef& r) {
  v("source", r.Source, kAlways);
  v("key", r.Key);
  v("service", r.Service);
  v("account", r.Account);
  v("command", r.Command);
  v("args", r.Args);
  v("path", r.Path);
}

template <class V>
void Fields(V& v, ProviderConfig& p) {
  v("protocol", p.protocol, kAlways);
  v("base_url", p.base_url);
  v("credential", p.credential);
  v("headers", p.headers, {.secret = true});
  v("timeout", p.timeout);
  v("models", p.models, {.merge = MergeRule::kReplaceEntries});
}

template <class V>
void Fields(V& v, standard::ShakeConfig& s) {
  v("enabled", s.enabled, kAlways);
  v("protected_recent_tool_tokens", s.protected_recent_tool_tokens, kAlways);
  v("min_estimated_savings", s.min_estimated_savings, kAlways);
  v("min_result_tokens", s.min_result_tokens, kAlways);
  v("result_window_threshold_chars", s.result_window_threshold_chars, kAlways);
  v("result_window_head_chars", s.result_window_head_chars, kAlways);
  v("result_window_tail_chars", s.result_window_tail_chars, kAlways);
}

template <class V>
void Fields(V& v, standard::StickyRuleConfig& s) {
  v("enabled", s.enabled, kAlways);
  v("max_rules", s.max_rules, kAlways);
  v("max_tokens", s.max_tokens, kAlways);
}

template <class V>
void Fields(V& v, ContextConfig& c) {
  v("soft_threshold", c.soft_threshold, kAlways);
  v("hard_threshold", c.hard_threshold, kAlways);
  v("emergency_threshold", c.emergency_threshold, kAlways);
  v("auto_compact", c.auto_compact,
    {.always = true, .marker = &c.auto_compact_set, .merge = MergeRule::kMarked});
  v("system_budget_tokens", c.system_budget_tokens, kAlways);
  v("skill_budget_tokens", c.skill_budget_tokens, kAlways);
  v("memory_budget_tokens", c.memory_budget_tokens, kAlways);
  v("safety_margin_tokens", c.safety_margin_tokens, kAlways);
  v("shake", c.shake, {.always = true, .marker = &c.shake_set, .merge = MergeRule::kMarked});
  v("sticky_rules", c.sticky_rules,
    {.always = true, .marker = &c.sticky_rule_set, .merge = MergeRule::kMarked});
}

template <class V>
void Fields(V& v, ProviderRetryConfig& r) {
  v("max_attempts", r.max_attempts, kAlways);
  v("base_delay", r.base_delay, kAlways);
  v("max_delay", r.max_delay, kAlways);
  v("jitter", r.jitter, kAlways);
}

template <class V>
void Fields(V& v, LongTaskConfig& l) {
  constexpr auto kRule = MergeRule::kMarkedOrSet;
  v("max_cycles", l.max_cycles, {.always = true, .marker = &l.max_cycles_set, .merge = kRule});
  v("max_wall_time", l.max_wall_time,
    {.always = true, .marker = &l.max_wall_time_set, .merge = kRule});
  v("max_tool_calls", l.max_tool_calls, {.marker = &l.max_tool_calls_set, .merge = kRule});
  v("stagnation_cycles", l.stagnation_cycles,
    {.always = true, .marker = &l.stagnation_set, .merge = kRule});
  v("repeated_error_limit", l.repeated_error_limit,
    {.always = true, .marker = &l.repeated_error_set, .merge = kRule});
  v("finalization", l.finalization,
    {.always = true, .marker = &l.finalization_set, .merge = kRule});
}

template <class V>
void Fields(V& v, RuntimeConfig& r) {
  v("default_tool_timeout", r.default_tool_timeout, kAlways);
  v("graceful_timeout", r.graceful_timeout, kAlways);
  v("compaction_timeout", r.compaction_timeout);
  v("max_cycles_per_turn", r.max_cycles_per_turn, kAlways);
  v("reasoning_effort", r.reasoning_effort);
  v("steering_mode", r.steering_mode);
  v("follow_up_mode", r.follow_up_mode);
  v("provider_retry", r.provider_retry, kAlways);
  v("long_task", r.long_task, kAlways);
}

template <class V>
void Fields(V& v, RuleMatch& m) {
  v("tools", m.tools);
  v("paths", m.paths);
  v("commands", m.commands);
  v("outside_workspace", m.outside_workspace);
  v("risk", m.risk);
  v("effect", m.effect);
}

template <class V>
void Fields(V& v, ApprovalRule& r) {
  v("name", r.name);
  v("match", r.match, kAlways);
  v("action", r.action, kAlways);
  v("reason", r.reason);
}

template <class V>
void Fields(V& v, SecurityConfig& s) {
  v("execution_preset", s.execution_preset,
    {.always = true, .marker = &s.execution_preset_set, .merge = MergeRule::kMarked});
  // The auto_approve markers sit in this record, so a layer that names one key changes only it.
  v.Sub("approval", kAlways, [&](V& v) {
    v.Sub("auto_approve", kAlways, [&](V& v) {
      AutoApproveConfig& a = s.approval.auto_approve;
      constexpr auto kRule = MergeRule::kMarked;
      v("model", a.model, {.marker = &s.approval_model_set, .merge = kRule});
      v("threshold", a.threshold, {.marker = &s.approval_threshold_set, .merge = kRule});
      v("timeout_seconds", a.timeout_seconds, {.marker = &s.approval_timeout_set, .merge = kRule});
      v("max_consecutive_rejections", a.max_consecutive_rejections,
        {.marker = &s.approval_rejections_set, .merge = kRule});
    });
  });
  v("rules", s.rules, {.marker = &s.rules_set, .merge = MergeRule::kMarked});
}

template <class V>
void Fields(V& v, ToolPolicyOverride& o) {
  v("effect", o.effect);
  v("risk", o.risk);
  v("concurrency", o.concurrency);
}

template <class V>
void Fields(V& v, ProcessConfig& p) {
  v("max_concurrent", p.max_concurrent, kAlways);
  v("enabled", p.enabled, {.always = true, .marker = &p.enabled_set, .merge = MergeRule::kMarked});
}

template <class V>
void Fields(V& v, TaskConfig& t) {
  v("max_depth", t.max_depth, {.always = true, .merge = MergeRule::kNonZero});
  v("max_live_subagents", t.max_live_subagents, {.always = true, .merge = MergeRule::kNonZero});
  v("max_live_total", t.max_live_total, {.always = true, .merge = MergeRule::kNonZero});
  v("model", t.model);
  v("agent_dirs", t.agent_dirs);
  v("worktree_root", t.worktree_root);
  v("merge_check", t.merge_check);
  v("remote_enabled", t.remote_enabled);
  v("teammate_idle_ttl", t.teammate_idle_ttl);
  v("subagent_thinking", t.subagent_thinking);
  v("max_frozen_tools_bytes", t.max_frozen_tools_bytes);
  v("legacy_fork_turns", t.legacy_fork_turns);
}

template <class V>
void Fields(V& v, HookConfig& h) {
  v("name", h.name, kAlways);
  v("event", h.event);
  v("matcher", h.matcher);
  v("command", h.command, kAlways);
  v("timeout_seconds", h.timeout_seconds);
}

template <class V>
void Fields(V& v, ToolsConfig& t) {
  v("bash_timeout", t.bash_timeout, kAlways);
  v("auto_approve_read", t.auto_approve_read,
    {.always = true, .marker = &t.auto_approve_read_set, .merge = MergeRule::kMarked});
  v("workspace_roots", t.workspace_roots);
  v("search_engine", t.search_engine);
  v("overrides", t.overrides, {.merge = MergeRule::kReplaceEntries});
  v("process", t.process, kAlways);
  v("task", t.task, kAlways);
  v("hooks", t.hooks, {.merge = MergeRule::kByHand});
  v("sandbox", t.legacy_sandbox, {.merge = MergeRule::kByHand, .yaml_only = true});
}

template <class V>
void Fields(V& v, SearchConfig& s) {
  v("mode", s.mode);
  v("providers", s.providers);
  v("keys", s.keys);
}

template <class V>
void Fields(V& v, ZizuVeveConfig& z) {
  v("api_key", z.api_key);
  v("base_url", z.base_url);
  v("model", z.model);
}

template <class V>
void Fields(V& v, MCPConfig& m) {
  v("config_files", m.config_files);
  v("disabled_servers", m.disabled_servers);
}

template <class V>
void Fields(V& v, MemorySearchRankingConfig& r) {
  v("disabled", r.disabled);
  v("term_weight", r.term_weight);
  v("recency_weight", r.recency_weight);
  v("usage_weight", r.usage_weight);
  v("half_life", r.half_life);
}

template <class V>
void Fields(V& v, MemoryConfig& m) {
  constexpr auto kRule = MergeRule::kMarked;
  v("worker_concurrency", m.worker_concurrency);
  v("lease", m.lease);
  v("max_retries", m.max_retries);
  v("phase2_cooldown", m.phase2_cooldown);
  v("summary_max_bytes", m.summary_max_bytes);
  v("phase2_input_limit", m.phase2_input_limit);
  v("backfill_limit", m.backfill_limit);
  v("recall_limit", m.recall_limit);
  v("enabled", m.enabled, {.always = true, .marker = &m.enabled_set, .merge = kRule});
  v("generate_memories", m.generate_memories,
    {.always = true, .marker = &m.generate_set, .merge = kRule});
  v("use_memories", m.use_memories, {.always = true, .marker = &m.use_set, .merge = kRule});
  v("search_ranking", m.search_ranking);
  v("query_expansion", m.query_expansion);
}

template <class V>
void Fields(V& v, SchedulesConfig& s) {
  v("enabled", s.enabled, {.always = true, .marker = &s.enabled_set, .merge = MergeRule::kMarked});
  v("max_active", s.max_active);
  v("max_prompt_bytes", s.max_prompt_bytes);
  v("max_concurrent_runs", s.max_concurrent_runs);
  v("min_cron_interval", s.min_cron_interval);
  v("dispatch_grace", s.dispatch_grace);
  v("run_timeout", s.run_timeout);
  v("poll_interval", s.poll_interval);
  v("history_retention", s.history_retention);
  v("history_per_schedule", s.history_per_schedule);
  v("default_timezone", s.default_timezone);
  v("context_brief_max_chars", s.context_brief_max_chars);
}

template <class V>
void Fields(V& v, SkillsConfig& s) {
  v("workspace_dirs", s.workspace_dirs);
  v("global_dirs", s.global_dirs);
  v("hub_url", s.hub_url);
  v("github_api_url", s.github_api_url);
  v("semantic_audit", s.semantic_audit);
}

template <class V>
void Fields(V& v, GitHubConfig& g) {
  v("api_url", g.api_url);
  v("token", g.token);
}

template <class V>
void Fields(V& v, browser::Config& b) {
  constexpr auto kRule = MergeRule::kMarkedOrSet;
  auto& p = b.presence;
  v("enabled", b.enabled, {.always = true, .marker = &p.enabled, .merge = kRule});
  v("backend", b.backend, kAlways);
  v.Sub("relay", kAlways, [&](V& v) {
    v("auto_connect", b.relay.auto_connect,
      {.always = true, .marker = &p.auto_connect, .merge = kRule});
    v("host", b.relay.host, kAlways);
    v("port", b.relay.port, {.always = true, .merge = MergeRule::kNonZero});
  });
  v.Sub("behavior", kAlways, [&](V& v) {
    v("action_verification", b.behavior.action_verification,
      {.always = true, .marker = &p.action_verification, .merge = kRule});
    v("screenshot_on_failure", b.behavior.screenshot_on_failure,
      {.always = true, .marker = &p.screenshot_on_failure, .merge = kRule});
    v("timeout_seconds", b.behavior.timeout_seconds,
      {.always = true, .merge = MergeRule::kNonZero});
    v("wait_strategy", b.behavior.wait_strategy, kAlways);
  });
  v.Sub("policy", kAlways, [&](V& v) {
    v("uploads", b.policy.uploads, kAlways);
    v("downloads", b.policy.downloads, kAlways);
    v("allowed_domains", b.policy.allowed_domains, kAlways);
    v("blocked_domains", b.policy.blocked_domains, kAlways);
    v("evaluate", b.policy.evaluate, {.always = true, .marker = &p.evaluate, .merge = kRule});
    v("full_cdp", b.policy.full_cdp, {.always = true, .marker = &p.full_cdp, .merge = kRule});
  });
}

template <class V>
void Fields(V& v, computer::Config& c) {
  constexpr auto kRule = MergeRule::kMarkedOrSet;
  auto& p = c.presence;
  v("enabled", c.enabled, {.always = true, .marker = &p.enabled, .merge = kRule});
  v("backend", c.backend, kAlways);
  v.Sub("vision", kAlways, [&](V& v) {
    v("enabled", c.vision.enabled, {.always = true, .marker = &p.vision_enabled, .merge = kRule});
    v("screenshot_format", c.vision.screenshot_format, kAlways);
    v("coordinate_actions", c.vision.coordinate_actions, kAlways);
  });
  v.Sub("safety", kAlways, [&](V& v) {
    v("approval_for_clipboard_write", c.safety.approval_for_clipboard_write,
      {.always = true, .marker = &p.approval_for_clipboard, .merge = kRule});
    v("approval_for_consequential", c.safety.approval_for_consequential,
      {.always = true, .marker = &p.approval_for_consequential, .merge = kRule});
    v("allow_coordinate_actions", c.safety.allow_coordinate_actions, kAlways);
  });
  v.Sub("helper", kAlways, [&](V& v) {
    v("exec", c.helper.exec);
    v("timeout_seconds", c.helper.timeout_seconds, {.always = true, .merge = MergeRule::kNonZero});
  });
}

// The partial updates of the settings views: every member present is written, also false, 0,
// "" or an empty list.
template <class V>
void Fields(V& v, browser::RelayPatch& p) {
  v("auto_connect", p.auto_connect, kAlways);
  v("host", p.host, kAlways);
  v("port", p.port, kAlways);
}

template <class V>
void Fields(V& v, browser::BehaviorPatch& p) {
  v("action_verification", p.action_verification, kAlways);
  v("screenshot_on_failure", p.screenshot_on_failure, kAlways);
  v("timeout_seconds", p.timeout_seconds, kAlways);
  v("wait_strategy", p.wait_strategy, kAlways);
}

template <class V>
void Fields(V& v, browser::PolicyPatch& p) {
  v("uploads", p.uploads, kAlways);
  v("downloads", p.downloads, kAlways);
  v("allowed_domains", p.allowed_domains, kAlways);
  v("blocked_domains", p.blocked_domains, kAlways);
  v("evaluate", p.evaluate, kAlways);
  v("full_cdp", p.full_cdp, kAlways);
}

template <class V>
void Fields(V& v, browser::Patch& p) {
  v("enabled", p.enabled, kAlways);
  v("backend", p.backend, kAlways);
  v("relay", p.relay, kAlways);
  v("behavior", p.behavior, kAlways);
  v("policy", p.policy, kAlways);
}

template <class V>
void Fields(V& v, computer::VisionPatch& p) {
  v("enabled", p.enabled, kAlways);
  v("screenshot_format", p.screenshot_format, kAlways);
  v("coordinate_actions", p.coordinate_actions, kAlways);
}

template <class V>
void Fields(V& v, computer::SafetyPatch& p) {
  v("approval_for_clipboard_write", p.approval_for_clipboard_write, kAlways);
  v("approval_for_consequential", p.approval_for_consequential, kAlways);
  v("allow_coordinate_actions", p.allow_coordinate_actions, kAlways);
}

template <class V>
void Fields(V& v, computer::HelperPatch& p) {
  v("exec", p.exec, kAlways);
  v("timeout_seconds", p.timeout_seconds, kAlways);
}

template <class V>
void Fields(V& v, computer::Patch& p) {
  v("enabled", p.enabled, kAlways);
  v("backend", p.backend, kAlways);
  v("vision", p.vision, kAlways);
  v("safety", p.safety, kAlways);
  v("helper", p.helper, kAlways);
}

template <class V>
void Fields(V& v, TUIConfig& t) {
  constexpr auto kRule = MergeRule::kMarked;
  v("theme", t.theme);
  v("mouse", t.mouse, {.always = true, .marker = &t.mouse_set, .merge = kRule});
  v("scrollbar", t.scrollbar, {.marker = &t.scrollbar_set, .merge = kRule});
  v("motion", t.motion, {.marker = &t.motion_set, .merge = MergeRule::kByHand});
  v("show_reasoning", t.show_reasoning,
    {.always = true, .marker = &t.show_reasoning_set, .merge = kRule});
  v("show_images", t.show_images, {.always = true, .marker = &t.show_images_set, .merge = kRule});
  v("hide_thinking", t.hide_thinking,
    {.always = true, .marker = &t.hide_thinking_set, .merge = kRule});
  v("confirm_on_quit", t.confirm_on_quit,
    {.always = true, .marker = &t.confirm_on_quit_set, .merge = kRule});
  v("auto_resize_images", t.auto_resize_images,
    {.always = true, .marker = &t.auto_resize_set, .merge = kRule});
  v("send_key", t.send_key, {.marker = &t.send_key_set, .merge = MergeRule::kByHand});
  v("timestamps", t.timestamps, {.always = true, .marker = &t.timestamps_set, .merge = kRule});
  v("notifications", t.notifications, {.marker = &t.notifications_set, .merge = kRule});
  v("scoped_models", t.scoped_models);
}

template <class V>
void Fields(V& v, StorageConfig& s) {
  v("data_dir", s.data_dir);
}

template <class V>
void Fields(V& v, DatabaseConfig& d) {
  v("driver", d.driver);
  v("dsn", d.dsn);
}

template <class V>
void Fields(V& v, LoggingConfig& l) {
  v("level", l.level);
  v("file_path", l.file_path);
  v("format", l.format);
  v("max_size", l.max_size);
  v("rotate_daily", l.rotate_daily);
  v("compress", l.compress);
  v("max_backups", l.max_backups);
  v("max_age", l.max_age);
}

template <class V>
void Fields(V& v, TracingConfig& t) {
  v("exporter", t.exporter, kAlways);
  v("endpoint", t.endpoint);
  v("enabled", t.enabled,
    {.always = true, .marker = &t.enabled_set, .merge = MergeRule::kMarkedOrSet});
}

template <class V>
void Fields(V& v, ObservabilityConfig& o) {
  v("tracing", o.tracing, kAlways);
}

template <class V>
void Fields(V& v, SandboxCredentialsConfig& c) {
  v("env_vars", c.env_vars);
  v("files", c.files);
  v("inject_hosts", c.inject_hosts);
  v("extract", c.extract);
}

template <class V>
void Fields(V& v, SandboxCompatConfig& c) {
  v("allow_pty", c.allow_pty);
  v("allow_local_binding", c.allow_local_binding);
  v("allow_unix_sockets", c.allow_unix_sockets);
  v("allow_all_unix_sockets", c.allow_all_unix_sockets);
  v("extra_mach_services", c.extra_mach_services);
  v("allow_apple_events", c.allow_apple_events);
}

template <class V>
void Fields(V& v, SandboxFilesystemConfig& f) {
  v("denied_paths", f.denied_paths);
}

template <class V>
void Fields(V& v, SandboxConfig& s) {
  v("allowed_domains", s.allowed_domains);
  v("denied_domains", s.denied_domains);
  v("denied_resolved_addresses", s.denied_resolved_addresses);
  v("exclude_domains", s.exclude_domains);
  v("credentials", s.credentials);
  v("compat", s.compat);
  v("filesystem", s.filesystem);
  v("fail_if_unavailable", s.fail_if_unavailable);
}

template <class V>
void Fields(V& v, A2AClientConfig& c) {
  v("enabled", c.enabled, kAlways);
  v("timeout_ms", c.timeout_ms);
  v("default_trust", c.default_trust);
  v("allow_http_loopback", c.allow_http_loopback);
  v("allow_http_lan", c.allow_http_lan);
  v("peer_token_ref", c.peer_token_ref);
}

template <class V>
void Fields(V& v, A2ATLSConfig& t) {
  v("mode", t.mode);
  v("cert_ref", t.cert_ref);
  v("key_ref", t.key_ref);
  v("client_ca_ref", t.client_ca);
}

template <class V>
void Fields(V& v, A2APeerToolsConfig& t) {
  v("allow", t.allow);
  v("deny", t.deny);
}

template <class V>
void Fields(V& v, A2APeerLimitsConfig& l) {
  v("rpm", l.rpm);
  v("concurrent", l.concurrent);
  v("tokens_per_day", l.tokens_per_day);
}

template <class V>
void Fields(V& v, A2APeerConfig& p) {
  v("id", p.id, kAlways);
  v("trust", p.trust);
  v("profile", p.profile);
  v("skills", p.skills);
  v("tools", p.tools);
  v("workspace", p.workspace);
  v("limits", p.limits);
}

template <class V>
void Fields(V& v, A2AServerConfig& s) {
  v("enabled", s.enabled, kAlways);
  v("mode", s.mode);
  v("name", s.name);
  v("listen", s.listen);
  v("advertise_url", s.advertise_url);
  v("tls", s.tls);
  v("skills", s.skills);
  v("peers", s.peers);
}

template <class V>
void Fields(V& v, A2ARegistryConfig& r) {
  v("publish", r.publish, kAlways);
  v("discover", r.discover, kAlways);
  v("urls", r.urls);
  v("discover_urls", r.discover_urls);
  v("publish_urls", r.publish_urls);
  v("probe_enabled", r.probe_enabled);
  v("cache_ttl", r.cache_ttl);
  v("token_ref", r.token_ref);
  v("discover_token_ref", r.discover_token_ref);
  v("publish_token_ref", r.publish_token_ref);
  v("trace_query", r.trace_query);
}

template <class V>
void Fields(V& v, A2AIdentityConfig& i) {
  v("key_ref", i.key_ref);
  v("revoked_keys", i.revoked_keys, {.merge = MergeRule::kByHand});
}

template <class V>
void Fields(V& v, A2ALimitsConfig& l) {
  v("max_hops", l.max_hops);
  v("max_delegations_per_task", l.max_delegations_per_task);
  v("task_ttl", l.task_ttl);
  v("max_task_ttl", l.max_task_ttl);
  v("max_prompt_bytes", l.max_prompt_bytes);
  v("max_response_bytes", l.max_response_bytes);
  v("report_inline_bytes", l.report_inline_bytes);
  v("inbound_concurrent", l.inbound_concurrent);
  v("inbound_per_peer", l.inbound_per_peer);
  v("untrusted_concurrent", l.untrusted_concurrent);
  v("unauthenticated_rps", l.unauthenticated_rps);
  v("unauthenticated_concurrent", l.unauthenticated_concurrent);
  v("queue_depth", l.queue_depth);
  v("peer_rpm", l.peer_rpm);
  v("token_budget_per_task", l.token_budget_per_task);
  v("circuit_breaker_failures", l.circuit_breaker_failures);
  v("circuit_breaker_window", l.circuit_breaker_window);
  v("circuit_breaker_open", l.circuit_breaker_open);
  v("max_retries", l.max_retries);
}

template <class V>
void Fields(V& v, A2ATraceConfig& t) {
  v("capture_bodies", t.capture_bodies, kAlways);
  v("trace_ui_url", t.trace_ui_url);
}

template <class V>
void Fields(V& v, A2AConfig& a) {
  v("client", a.client);
  v("server", a.server);
  v("registry", a.registry);
  v("identity", a.identity);
  v("limits", a.limits);
  v("trace", a.trace);
}

inline constexpr FieldOpts kTextDuration{.text_duration = true};

template <class V>
void Fields(V& v, BotAuthConfig& a) {
  v("mode", a.mode);
  v("pairing_ttl", a.pairing_ttl, kTextDuration);
  v("allow_users", a.allow_users);
}

template <class V>
void Fields(V& v, BotLimitsConfig& l) {
  v("max_prompt_bytes", l.max_prompt_bytes);
  v("max_attachments", l.max_attachments);
  v("max_attachment_bytes", l.max_attachment_bytes);
  v("max_concurrent_turns", l.max_concurrent_turns);
  v("turn_timeout", l.turn_timeout, kTextDuration);
}

template <class V>
void Fields(V& v, BotFeishuConfig& f) {
  v("enabled", f.enabled, kAlways);
  v("app_id", f.app_id);
  v("app_secret_ref", f.app_secret_ref);
  v("domain", f.domain);
  v("require_mention", f.require_mention);
  v("streaming", f.streaming);
  v("card_update_interval", f.card_update_interval, kTextDuration);
  v("default_model", f.default_model);
  v("workspace_id", f.workspace_id);
}

template <class V>
void Fields(V& v, BotClawBotConfig& c) {
  v("enabled", c.enabled, kAlways);
  v("channel_version", c.channel_version);
  v("bot_agent", c.bot_agent);
  v("base_url", c.base_url);
  v("cdn_base_url", c.cdn_base_url);
  v("account_file", c.account_file);
  v("long_poll_timeout", c.long_poll_timeout, kTextDuration);
  v("media_max_bytes", c.media_max_bytes);
  v("typing", c.typing);
  v("output_format", c.output_format);
  v("voice_bubble", c.voice_bubble);
  v("voice_reply", c.voice_reply);
  v("default_model", c.default_model);
  v("workspace_id", c.workspace_id);
}

template <class V>
void Fields(V& v, BotConfig& b) {
  v("enabled", b.enabled, kAlways);
  v("execution_preset", b.execution_preset);
  v("allow_full_access", b.allow_full_access, kAlways);
  v("default_model", b.default_model);
  v("auth", b.auth);
  v("limits", b.limits);
  v("feishu", b.feishu);
  v("clawbot", b.clawbot);
}

// The three media capabilities start with the same four keys.
template <class V, class C>
void MediaModelFields(V& v, C& c) {
  v("enabled", c.enabled);
  v("default_model", c.default_model);
  v("protocol", c.protocol);
  v("base_url", c.base_url);
}

template <class V>
void Fields(V& v, MediaImageDefaults& d) {
  v("size", d.size);
  v("quality", d.quality);
  v("count", d.count);
}

template <class V>
void Fields(V& v, MediaImageLimits& l) {
  v("max_count", l.max_count);
  v("max_reference_images", l.max_reference_images);
  v("max_reference_bytes", l.max_reference_bytes);
  v("download_max_bytes", l.download_max_bytes);
}

template <class V>
void Fields(V& v, MediaImageConfig& c) {
  MediaModelFields(v, c);
  v("defaults", c.defaults);
  v("limits", c.limits);
  v("timeout", c.timeout);
  v("auto_present", c.auto_present);
  v("return_image_to_model", c.return_image_to_model);
}

template <class V>
void Fields(V& v, MediaSpeechDefaults& d) {
  v("voice", d.voice);
  v("format", d.format);
  v("speed", d.speed);
}

template <class V>
void Fields(V& v, MediaSpeechConfig& c) {
  MediaModelFields(v, c);
  v("defaults", c.defaults);
  v("timeout", c.timeout);
  v("auto_present", c.auto_present);
}

template <class V>
void Fields(V& v, MediaTranscribeDefaults& d) {
  v("language", d.language);
}

template <class V>
void Fields(V& v, MediaDecoderConfig& d) {
  v("command", d.command);
  v("timeout", d.timeout);
  v("max_output_bytes", d.max_output_bytes);
  v("sample_rate", d.sample_rate);
}

template <class V>
void Fields(V& v, MediaTencentASRConfig& t) {
  v("secret_id_ref", t.secret_id);
  v("secret_key_ref", t.secret_key);
  v("region", t.region);
  v("engine", t.engine);
}

template <class V>
void Fields(V& v, MediaTranscribeConfig& c) {
  MediaModelFields(v, c);
  v("defaults", c.defaults);
  v("timeout", c.timeout);
  v("decoder", c.decoder);
  v("tencent", c.tencent);
}

template <class V>
void Fields(V& v, MediaCapabilitiesConfig& c) {
  v("image", c.image);
  v("speech", c.speech);
  v("transcribe", c.transcribe);
}

template <class V>
void Fields(V& v, MediaConfig& m) {
  v("enabled", m.enabled);
  v("output_dir", m.output_dir);
  v("capabilities", m.capabilities);
}

// The whole-record merges of sandbox, a2a, bot and media are done by hand in merge.cpp.
template <class V>
void Fields(V& v, AppConfig& c) {
  v("default_model", c.default_model, kAlways);
  v("providers", c.providers, kAlways);
  v("context", c.context, kAlways);
  v("runtime", c.runtime, kAlways);
  v("security", c.security, kAlways);
  v("tools", c.tools, kAlways);
  v("search", c.search, kAlways);
  v("zizuveve", c.zizuveve, kAlways);
  v("mcp", c.mcp, kAlways);
  v("memory", c.memory, kAlways);
  v("schedules", c.schedules);
  v("skills", c.skills, kAlways);
  v("github", c.github, kAlways);
  v("browser", c.browser, kAlways);
  v("computer", c.computer, kAlways);
  v("tui", c.tui, kAlways);
  v("storage", c.storage, kAlways);
  v("database", c.database, kAlways);
  v("logging", c.logging, kAlways);
  v("observability", c.observability, kAlways);
  v("sandbox", c.sandbox, {.merge = MergeRule::kByHand});
  v("a2a", c.a2a, {.merge = MergeRule::kByHand});
  v("bot", c.bot, {.merge = MergeRule::kByHand});
  v("media", c.media, {.merge = MergeRule::kByHand});
}

// A walker that only collects the address of every field and its marker, in list order; the
// merge uses it to pair the fields of two records.
struct FieldAddresses {
  struct Entry {
    void* field;
    bool* marker;
  };
  std::vector<Entry> at;

  template <class T>
  void operator()(const char*, T& field, const FieldOpts& opts = {}) {
    at.push_back({&field, opts.marker});
  }
  template <class Fn>
  void Sub(const char*, const FieldOpts&, Fn fn) {
    fn(*this);
  }
};

// A type with a field list.
template <class T>
concept FieldRecord = requires(FieldAddresses& v, T& t) {
  Fields(v, t);
};

}  // namespace oru::foundation::config
