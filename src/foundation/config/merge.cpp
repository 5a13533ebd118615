#include <set>

#include "foundation/config/config.h"

namespace oru::foundation::config {
namespace {

template <typename T>
void IfPositive(T& dst, const T& v) {
  if (v > T{}) dst = v;
}
template <typename T>
void IfNonZero(T& dst, const T& v) {
  if (v != T{}) dst = v;
}
void IfText(std::string& dst, const std::string& v) {
  if (!v.empty()) dst = v;
}
template <typename Tag>
void IfText(standard::TypedString<Tag>& dst, const standard::TypedString<Tag>& v) {
  if (!v.Empty()) dst = v;
}
void TrueWins(bool& dst, bool v) {
  if (v) dst = true;
}
template <typename T>
void IfMarked(T& dst, const T& v, bool marked) {
  if (marked) dst = v;
}
template <typename T>
void IfPresent(std::optional<T>& dst, const std::optional<T>& v) {
  if (v) dst = v;
}
void IfEntries(StringList& dst, const StringList& v) {
  if (!v.empty()) dst = v;
}
template <typename V>
void EachEntry(std::map<std::string, V>& dst, const std::map<std::string, V>& v) {
  for (const auto& [k, val] : v) dst[k] = val;
}
void IfSet(SecretSetting& dst, const SecretSetting& v) {
  if (!v.Empty()) dst = v;
}

void MergeProviders(AppConfig& r, const AppConfig& o) {
  for (const auto& [id, ov] : o.providers) {
    auto it = r.providers.find(id);
    if (it == r.providers.end()) {
      r.providers[id] = ov;
      continue;
    }
    ProviderConfig& p = it->second;
    IfText(p.protocol, ov.protocol);
    IfText(p.base_url, ov.base_url);
    IfPresent(p.credential, ov.credential);
    IfPositive(p.timeout, ov.timeout);
    EachEntry(p.headers, ov.headers);
    for (const auto& [model, mo] : ov.models) p.models[model] = mo;
  }
}

void MergeContext(ContextConfig& r, const ContextConfig& o) {
  IfPositive(r.soft_threshold, o.soft_threshold);
  IfPositive(r.hard_threshold, o.hard_threshold);
  IfPositive(r.emergency_threshold, o.emergency_threshold);
  IfPositive(r.system_budget_tokens, o.system_budget_tokens);
  IfPositive(r.skill_budget_tokens, o.skill_budget_tokens);
  IfPositive(r.memory_budget_tokens, o.memory_budget_tokens);
  IfPositive(r.safety_margin_tokens, o.safety_margin_tokens);
  IfMarked(r.auto_compact, o.auto_compact, o.auto_compact_set);
  IfMarked(r.shake, o.shake, o.shake_set);
  IfMarked(r.sticky_rules, o.sticky_rules, o.sticky_rule_set);
}

void MergeRuntime(RuntimeConfig& r, const RuntimeConfig& o) {
  IfPositive(r.default_tool_timeout, o.default_tool_timeout);
  IfPositive(r.graceful_timeout, o.graceful_timeout);
  IfPositive(r.compaction_timeout, o.compaction_timeout);
  IfPositive(r.max_cycles_per_turn, o.max_cycles_per_turn);
  IfPositive(r.provider_retry.max_attempts, o.provider_retry.max_attempts);
  IfPositive(r.provider_retry.base_delay, o.provider_retry.base_delay);
  IfPositive(r.provider_retry.max_delay, o.provider_retry.max_delay);
  IfPositive(r.provider_retry.jitter, o.provider_retry.jitter);
  IfText(r.reasoning_effort, o.reasoning_effort);
  IfText(r.steering_mode, o.steering_mode);
  IfText(r.follow_up_mode, o.follow_up_mode);
  const auto& ol = o.long_task;
  auto& rl = r.long_task;
  if (ol.max_cycles_set || ol.max_cycles > 0) rl.max_cycles = ol.max_cycles;
  if (ol.max_wall_time_set || ol.max_wall_time > Duration::zero()) {
    rl.max_wall_time = ol.max_wall_time;
  }
  if (ol.max_tool_calls_set || ol.max_tool_calls > 0) rl.max_tool_calls = ol.max_tool_calls;
  if (ol.stagnation_set || ol.stagnation_cycles > 0) rl.stagnation_cycles = ol.stagnation_cycles;
  if (ol.repeated_error_set || ol.repeated_error_limit > 0) {
    rl.repeated_error_limit = ol.repeated_error_limit;
  }
  if (ol.finalization_set || ol.finalization) rl.finalization = ol.finalization;
}

void MergeSecurity(AppConfig& r, const AppConfig& o) {
  const SecurityConfig& os = o.security;
  SecurityConfig& rs = r.security;
  if (os.execution_preset_set) {
    rs.execution_preset = os.execution_preset;
    rs.execution_preset_set = true;
  }
  // Key by key: a layer that names one auto_approve key leaves the others as they were.
  auto& ra = rs.approval.auto_approve;
  const auto& oa = os.approval.auto_approve;
  IfMarked(ra.model, oa.model, os.approval_model_set);
  IfMarked(ra.threshold, oa.threshold, os.approval_threshold_set);
  IfMarked(ra.timeout_seconds, oa.timeout_seconds, os.approval_timeout_set);
  IfMarked(ra.max_consecutive_rejections, oa.max_consecutive_rejections,
           os.approval_rejections_set);
  if (os.approval_set) rs.approval_set = true;
  rs.approval_model_set |= os.approval_model_set;
  rs.approval_threshold_set |= os.approval_threshold_set;
  rs.approval_timeout_set |= os.approval_timeout_set;
  rs.approval_rejections_set |= os.approval_rejections_set;
  if (os.rules_set) {
    rs.rules = cloneApprovalRules(os.rules);
    rs.rules_set = true;
  }
  if (!os.execution_preset_set && o.tools.legacy_sandbox.has_value()) {
    rs.execution_preset = standard::kExecutionPresetAutoApprove;
    r.legacy_sandbox_detected = true;
  }
}

void MergeTools(ToolsConfig& r, const ToolsConfig& o) {
  IfPositive(r.bash_timeout, o.bash_timeout);
  IfPositive(r.process.max_concurrent, o.process.max_concurrent);
  IfPositive(r.task.teammate_idle_ttl, o.task.teammate_idle_ttl);
  IfPositive(r.task.max_frozen_tools_bytes, o.task.max_frozen_tools_bytes);
  IfNonZero(r.task.max_depth, o.task.max_depth);
  IfNonZero(r.task.max_live_subagents, o.task.max_live_subagents);
  IfNonZero(r.task.max_live_total, o.task.max_live_total);
  if (o.auto_approve_read_set) {
    r.auto_approve_read = o.auto_approve_read;
    r.auto_approve_read_set = true;
  }
  if (o.process.enabled_set) {
    r.process.enabled = o.process.enabled;
    r.process.enabled_set = true;
  }
  IfText(r.search_engine, o.search_engine);
  IfText(r.task.model, o.task.model);
  IfText(r.task.worktree_root, o.task.worktree_root);
  IfText(r.task.subagent_thinking, o.task.subagent_thinking);
  IfEntries(r.workspace_roots, o.workspace_roots);
  IfEntries(r.task.merge_check, o.task.merge_check);
  IfEntries(r.task.agent_dirs, o.task.agent_dirs);
  TrueWins(r.task.remote_enabled, o.task.remote_enabled);
  TrueWins(r.task.legacy_fork_turns, o.task.legacy_fork_turns);
  for (const auto& [tool, ov] : o.overrides) r.overrides[tool] = ov;
  r.hooks = mergeHooks(r.hooks, o.hooks);
}

void MergeMemory(MemoryConfig& r, const MemoryConfig& o) {
  if (o.enabled_set) {
    r.enabled = o.enabled;
    r.enabled_set = true;
  }
  IfMarked(r.generate_memories, o.generate_memories, o.generate_set);
  IfMarked(r.use_memories, o.use_memories, o.use_set);
  IfPositive(r.worker_concurrency, o.worker_concurrency);
  IfPositive(r.lease, o.lease);
  IfPositive(r.max_retries, o.max_retries);
  IfPositive(r.phase2_cooldown, o.phase2_cooldown);
  IfPositive(r.summary_max_bytes, o.summary_max_bytes);
  IfPositive(r.phase2_input_limit, o.phase2_input_limit);
  IfPositive(r.backfill_limit, o.backfill_limit);
  IfPositive(r.recall_limit, o.recall_limit);
  IfPositive(r.search_ranking.term_weight, o.search_ranking.term_weight);
  IfPositive(r.search_ranking.recency_weight, o.search_ranking.recency_weight);
  IfPositive(r.search_ranking.usage_weight, o.search_ranking.usage_weight);
  IfPositive(r.search_ranking.half_life, o.search_ranking.half_life);
  TrueWins(r.search_ranking.disabled, o.search_ranking.disabled);
  TrueWins(r.query_expansion, o.query_expansion);
}

void MergeSchedules(SchedulesConfig& r, const SchedulesConfig& o) {
  if (o.enabled_set) {
    r.enabled = o.enabled;
    r.enabled_set = true;
  }
  IfText(r.default_timezone, o.default_timezone);
  IfPositive(r.max_active, o.max_active);
  IfPositive(r.max_prompt_bytes, o.max_prompt_bytes);
  IfPositive(r.max_concurrent_runs, o.max_concurrent_runs);
  IfPositive(r.min_cron_interval, o.min_cron_interval);
  IfPositive(r.dispatch_grace, o.dispatch_grace);
  IfPositive(r.run_timeout, o.run_timeout);
  IfPositive(r.poll_interval, o.poll_interval);
  IfPositive(r.history_retention, o.history_retention);
  IfPositive(r.history_per_schedule, o.history_per_schedule);
  IfPositive(r.context_brief_max_chars, o.context_brief_max_chars);
}

void MergeTUI(TUIConfig& r, const TUIConfig& o) {
  IfText(r.theme, o.theme);
  IfMarked(r.mouse, o.mouse, o.mouse_set);
  IfMarked(r.scrollbar, o.scrollbar, o.scrollbar_set);
  IfMarked(r.show_reasoning, o.show_reasoning, o.show_reasoning_set);
  IfMarked(r.show_images, o.show_images, o.show_images_set);
  IfMarked(r.hide_thinking, o.hide_thinking, o.hide_thinking_set);
  IfMarked(r.confirm_on_quit, o.confirm_on_quit, o.confirm_on_quit_set);
  IfMarked(r.auto_resize_images, o.auto_resize_images, o.auto_resize_set);
  IfMarked(r.timestamps, o.timestamps, o.timestamps_set);
  IfMarked(r.notifications, o.notifications, o.notifications_set);
  if (o.motion_set) r.motion = NormalizeMotion(o.motion);
  if (o.send_key_set) r.send_key = NormalizeSendKey(o.send_key);
  IfPresent(r.scoped_models, o.scoped_models);
}

void MergeLogging(LoggingConfig& r, const LoggingConfig& o) {
  IfText(r.level, o.level);
  IfText(r.file_path, o.file_path);
  IfText(r.format, o.format);
  IfPositive(r.max_size, o.max_size);
  IfPresent(r.rotate_daily, o.rotate_daily);
  IfPresent(r.compress, o.compress);
  IfPresent(r.max_backups, o.max_backups);
  IfPositive(r.max_age, o.max_age);
}

bool ComputerSaysAnything(const computer::Config& c) {
  computer::Config without = c;
  without.presence = {};
  return c.Named() || !(without == computer::Config{});
}

}  // namespace

std::vector<HookConfig> mergeHooks(const std::vector<HookConfig>& base,
                                   const std::vector<HookConfig>& overlay) {
  if (overlay.empty()) return base;
  if (base.empty()) return overlay;
  std::vector<HookConfig> out = base;
  std::set<std::string> commands;
  for (const auto& h : base) commands.insert(h.command);
  for (const auto& h : overlay) {
    if (commands.insert(h.command).second) out.push_back(h);
  }
  return out;
}

bool browserConfigSet(const browser::Config& b) {
  return b.Named() || b.enabled || !b.backend.empty() ||
         !(b.relay == browser::RelayConfig{}) ||
         !(b.behavior == browser::BehaviorConfig{}) || !b.policy.uploads.empty() ||
         !b.policy.downloads.empty() || !b.policy.allowed_domains.empty() ||
         !b.policy.blocked_domains.empty() || b.policy.evaluate || b.policy.full_cdp;
}

void mergeBrowser(browser::Config& d, const browser::Config& o) {
  const auto& p = o.presence;
  if (p.enabled || o.enabled) d.enabled = o.enabled;
  IfText(d.backend, o.backend);
  if (p.auto_connect || o.relay.auto_connect) d.relay.auto_connect = o.relay.auto_connect;
  IfText(d.relay.host, o.relay.host);
  IfNonZero(d.relay.port, o.relay.port);
  if (p.action_verification || o.behavior.action_verification) {
    d.behavior.action_verification = o.behavior.action_verification;
  }
  if (p.screenshot_on_failure || o.behavior.screenshot_on_failure) {
    d.behavior.screenshot_on_failure = o.behavior.screenshot_on_failure;
  }
  IfNonZero(d.behavior.timeout_seconds, o.behavior.timeout_seconds);
  IfText(d.behavior.wait_strategy, o.behavior.wait_strategy);
  IfText(d.policy.uploads, o.policy.uploads);
  IfText(d.policy.downloads, o.policy.downloads);
  IfEntries(d.policy.allowed_domains, o.policy.allowed_domains);
  IfEntries(d.policy.blocked_domains, o.policy.blocked_domains);
  if (p.evaluate || o.policy.evaluate) d.policy.evaluate = o.policy.evaluate;
  if (p.full_cdp || o.policy.full_cdp) d.policy.full_cdp = o.policy.full_cdp;
}

void mergeComputer(computer::Config& d, const computer::Config& o) {
  const auto& p = o.presence;
  if (p.enabled || o.enabled) d.enabled = o.enabled;
  IfText(d.backend, o.backend);
  if (p.vision_enabled || o.vision.enabled) d.vision.enabled = o.vision.enabled;
  IfText(d.vision.screenshot_format, o.vision.screenshot_format);
  IfText(d.vision.coordinate_actions, o.vision.coordinate_actions);
  if (p.approval_for_clipboard || o.safety.approval_for_clipboard_write) {
    d.safety.approval_for_clipboard_write = o.safety.approval_for_clipboard_write;
  }
  if (p.approval_for_consequential || o.safety.approval_for_consequential) {
    d.safety.approval_for_consequential = o.safety.approval_for_consequential;
  }
  IfText(d.safety.allow_coordinate_actions, o.safety.allow_coordinate_actions);
  IfText(d.helper.exec, o.helper.exec);
  IfNonZero(d.helper.timeout_seconds, o.helper.timeout_seconds);
}

AppConfig Merge(const AppConfig& base, const AppConfig& o) {
  AppConfig r = base.Clone();

  const auto& om = o.default_model;
  if (!om.provider_id.Empty() || !om.model_id.Empty()) r.default_model = om;

  MergeProviders(r, o);
  MergeContext(r.context, o.context);
  MergeRuntime(r.runtime, o.runtime);
  MergeSecurity(r, o);
  MergeTools(r.tools, o.tools);

  IfText(r.search.mode, o.search.mode);
  IfPresent(r.search.providers, o.search.providers);
  EachEntry(r.search.keys, o.search.keys);

  IfSet(r.zizuveve.api_key, o.zizuveve.api_key);
  IfText(r.zizuveve.base_url, o.zizuveve.base_url);
  IfText(r.zizuveve.model, o.zizuveve.model);

  IfEntries(r.mcp.config_files, o.mcp.config_files);
  IfPresent(r.mcp.disabled_servers, o.mcp.disabled_servers);

  MergeMemory(r.memory, o.memory);
  MergeSchedules(r.schedules, o.schedules);

  IfEntries(r.skills.workspace_dirs, o.skills.workspace_dirs);
  IfEntries(r.skills.global_dirs, o.skills.global_dirs);
  IfText(r.skills.hub_url, o.skills.hub_url);
  IfText(r.skills.github_api_url, o.skills.github_api_url);
  IfPresent(r.skills.semantic_audit, o.skills.semantic_audit);

  IfText(r.github.api_url, o.github.api_url);
  IfPresent(r.github.token, o.github.token);

  if (browserConfigSet(o.browser)) mergeBrowser(r.browser, o.browser);
  if (ComputerSaysAnything(o.computer)) mergeComputer(r.computer, o.computer);

  MergeTUI(r.tui, o.tui);

  IfText(r.storage.data_dir, o.storage.data_dir);
  IfText(r.database.driver, o.database.driver);
  IfText(r.database.dsn, o.database.dsn);

  MergeLogging(r.logging, o.logging);

  const auto& ot = o.observability.tracing;
  if (ot.enabled_set || ot.enabled) {
    r.observability.tracing.enabled = ot.enabled;
    r.observability.tracing.enabled_set = true;
  }
  IfText(r.observability.tracing.exporter, ot.exporter);
  IfText(r.observability.tracing.endpoint, ot.endpoint);

  if (!o.sandbox.IsZero()) r.sandbox = o.sandbox;
  mergeA2A(r.a2a, o.a2a);
  if (!o.bot.IsZero()) r.bot = o.bot.Clone();
  if (!o.media.IsZero()) r.media = o.media.withDefaults();
  return r;
}

}  // namespace oru::foundation::config
