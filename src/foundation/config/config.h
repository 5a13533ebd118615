// The configuration record of the whole program, `AppConfig`: every section with its keys and
// built-in defaults. Loaded in layers (load.h), merged key by key (Merge), checked as a whole
// (ValidateAppConfig) and handed by value to every subsystem, which treats it as read only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/a2a.h"
#include "foundation/config/bot.h"
#include "foundation/config/browser.h"
#include "foundation/config/computer.h"
#include "foundation/config/media.h"
#include "foundation/config/secret_ref.h"
#include "foundation/config/secret_value.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/tool.h"

namespace oru::base {
class Context;
}  // namespace oru::base
namespace oru::foundation::config {

using base::Duration;
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// "one-at-a-time" or "all".
using SteeringMode = std::string;

struct ProviderConfig {
  standard::ProtocolID protocol;
  std::string base_url;
  std::optional<SecretRef> credential;
  StringMap headers;
  Duration timeout{0};
  std::map<std::string, standard::ModelOverride> models;

  bool operator==(const ProviderConfig&) const = default;
};

struct ContextConfig {
  double soft_threshold = 0;
  double hard_threshold = 0;
  double emergency_threshold = 0;
  bool auto_compact = false;
  int64_t system_budget_tokens = 0;
  int64_t skill_budget_tokens = 0;
  int64_t memory_budget_tokens = 0;
  int64_t safety_margin_tokens = 0;
  standard::ShakeConfig shake;
  standard::StickyRuleConfig sticky_rules;

  // Explicit-set markers; only the YAML reader sets them.
  bool auto_compact_set = false;
  bool shake_set = false;
  bool sticky_rule_set = false;

  bool operator==(const ContextConfig&) const = default;
};

struct ProviderRetryConfig {
  int64_t max_attempts = 0;
  Duration base_delay{0};
  Duration max_delay{0};
  double jitter = 0;

  bool operator==(const ProviderRetryConfig&) const = default;
};

struct LongTaskConfig {
  int64_t max_cycles = 0;
  Duration max_wall_time{0};
  int64_t max_tool_calls = 0;
  int64_t stagnation_cycles = 0;
  int64_t repeated_error_limit = 0;
  bool finalization = false;

  bool max_cycles_set = false;
  bool max_wall_time_set = false;
  bool max_tool_calls_set = false;
  bool stagnation_set = false;
  bool repeated_error_set = false;
  bool finalization_set = false;

  bool operator==(const LongTaskConfig&) const = default;
};

struct RuntimeConfig {
  Duration default_tool_timeout{0};
  Duration graceful_timeout{0};
  Duration compaction_timeout{0};
  int64_t max_cycles_per_turn = 0;
  standard::ReasoningEffort reasoning_effort;
  SteeringMode steering_mode;
  SteeringMode follow_up_mode;
  ProviderRetryConfig provider_retry;
  LongTaskConfig long_task;

  bool operator==(const RuntimeConfig&) const = default;
};

struct AutoApproveConfig {
  std::string model;  // provider/model
  double threshold = 0;
  int64_t timeout_seconds = 0;
  int64_t max_consecutive_rejections = 0;

  bool operator==(const AutoApproveConfig&) const = default;
};

struct ApprovalConfig {
  AutoApproveConfig auto_approve;

  bool operator==(const ApprovalConfig&) const = default;
};

struct RuleMatch {
  StringList tools;
  StringList paths;
  StringList commands;
  bool outside_workspace = false;
  StringList risk;
  StringList effect;

  // True when the match names any criterion.
  bool Selects() const;
  bool operator==(const RuleMatch&) const = default;
};

// "deny", "allow" or "ask".
using RuleAction = std::string;

struct ApprovalRule {
  std::string name;
  RuleMatch match;
  RuleAction action;
  std::string reason;

  bool operator==(const ApprovalRule&) const = default;
};

// A copy that shares no list with its source.
std::vector<ApprovalRule> cloneApprovalRules(const std::vector<ApprovalRule>& rules);

struct SecurityConfig {
  standard::ExecutionPreset execution_preset;
  ApprovalConfig approval;
  std::vector<ApprovalRule> rules;

  bool execution_preset_set = false;
  // Any key of approval.auto_approve was given; each key also has its own marker, so a layer
  // that gives one key changes only that key.
  bool approval_set = false;
  bool approval_model_set = false;
  bool approval_threshold_set = false;
  bool approval_timeout_set = false;
  bool approval_rejections_set = false;
  bool rules_set = false;

  bool operator==(const SecurityConfig&) const = default;
};

// Per-tool corrections of a tool's traits; an absent member leaves the tool's own.
struct ToolPolicyOverride {
  std::optional<standard::ToolEffectClass> effect;
  std::optional<standard::RiskLevel> risk;
  std::optional<standard::ToolConcurrencyPolicy> concurrency;

  bool operator==(const ToolPolicyOverride&) const = default;
};

struct ProcessConfig {
  int64_t max_concurrent = 0;
  bool enabled = false;

  bool enabled_set = false;

  bool operator==(const ProcessConfig&) const = default;
};

struct TaskConfig {
  int64_t max_depth = 0;
  int64_t max_live_subagents = 0;
  int64_t max_live_total = 0;
  std::string model;  // provider/model
  StringList agent_dirs;
  std::string worktree_root;
  StringList merge_check;
  bool remote_enabled = false;
  Duration teammate_idle_ttl{0};
  std::string subagent_thinking;
  int64_t max_frozen_tools_bytes = 0;
  bool legacy_fork_turns = false;

  bool operator==(const TaskConfig&) const = default;
};

struct HookConfig {
  std::string name;
  std::string event;  // "PreToolUse", "PostToolUse" or "TurnEnd"
  std::string matcher;
  std::string command;
  int64_t timeout_seconds = 0;

  // timeout_seconds when above 0, else 10 s.
  Duration Timeout() const;
  bool operator==(const HookConfig&) const = default;
};

struct ToolsConfig {
  Duration bash_timeout{0};
  bool auto_approve_read = false;
  StringList workspace_roots;
  std::string search_engine;
  std::map<std::string, ToolPolicyOverride> overrides;
  ProcessConfig process;
  TaskConfig task;
  std::vector<HookConfig> hooks;
  // The deprecated key tools.sandbox, kept only to migrate older files.
  std::optional<bool> legacy_sandbox;

  bool auto_approve_read_set = false;

  bool operator==(const ToolsConfig&) const = default;
};

// A secret setting: a reference (the form written), or, in files from before references, the
// secret as plain text. The plain form still works but is reported at load and masked in every
// output; at most one of the two is set.
struct SecretSetting {
  std::optional<SecretRef> ref;
  std::string plain;

  bool Empty() const { return !ref && plain.empty(); }
  // Reads the secret anew on every call; an absent value when nothing is set, so that the
  // caller's environment fallback applies.
  base::Result<SecretValue> Resolve(const base::Context& ctx, SecretResolver& resolver) const;

  bool operator==(const SecretSetting&) const = default;
};
using SecretMap = std::map<std::string, SecretSetting>;

struct SearchConfig {
  std::string mode;
  OptionalList providers;
  SecretMap keys;  // search provider id -> API key

  // The provider's key, read anew; an absent value when the map has none.
  base::Result<SecretValue> Key(const base::Context& ctx, SecretResolver& resolver,
                                std::string_view provider) const;

  bool operator==(const SearchConfig&) const = default;
};

struct ZizuVeveConfig {
  SecretSetting api_key;
  std::string base_url;
  std::string model;

  bool operator==(const ZizuVeveConfig&) const = default;
};

struct MCPConfig {
  StringList config_files;
  OptionalList disabled_servers;

  bool operator==(const MCPConfig&) const = default;
};

struct MemorySearchRankingConfig {
  bool disabled = false;
  double term_weight = 0;
  double recency_weight = 0;
  double usage_weight = 0;
  Duration half_life{0};

  bool operator==(const MemorySearchRankingConfig&) const = default;
};

struct MemoryConfig {
  int64_t worker_concurrency = 0;
  Duration lease{0};
  int64_t max_retries = 0;
  Duration phase2_cooldown{0};
  int64_t summary_max_bytes = 0;
  int64_t phase2_input_limit = 0;
  int64_t backfill_limit = 0;
  int64_t recall_limit = 0;
  bool enabled = false;
  bool generate_memories = false;
  bool use_memories = false;
  MemorySearchRankingConfig search_ranking;
  bool query_expansion = false;

  bool enabled_set = false;
  bool generate_set = false;
  bool use_set = false;

  bool operator==(const MemoryConfig&) const = default;
};

struct SchedulesConfig {
  bool enabled = false;
  int64_t max_active = 0;
  int64_t max_prompt_bytes = 0;
  int64_t max_concurrent_runs = 0;
  Duration min_cron_interval{0};
  Duration dispatch_grace{0};
  Duration run_timeout{0};
  Duration poll_interval{0};
  Duration history_retention{0};
  int64_t history_per_schedule = 0;
  std::string default_timezone;
  int64_t context_brief_max_chars = 0;

  bool enabled_set = false;

  bool operator==(const SchedulesConfig&) const = default;
};

struct SkillsConfig {
  StringList workspace_dirs;
  StringList global_dirs;
  std::string hub_url;
  std::string github_api_url;
  std::optional<bool> semantic_audit;

  bool operator==(const SkillsConfig&) const = default;
};

struct GitHubConfig {
  std::string api_url;
  std::optional<SecretRef> token;

  bool operator==(const GitHubConfig&) const = default;
};

struct TUIConfig {
  std::string theme;
  bool mouse = false;
  std::string scrollbar;
  std::string motion;
  bool show_reasoning = false;
  bool show_images = false;
  bool hide_thinking = false;
  bool confirm_on_quit = false;
  bool auto_resize_images = false;
  std::string send_key;
  bool timestamps = false;
  std::string notifications;
  OptionalList scoped_models;

  bool mouse_set = false;
  bool scrollbar_set = false;
  bool motion_set = false;
  bool show_reasoning_set = false;
  bool show_images_set = false;
  bool hide_thinking_set = false;
  bool confirm_on_quit_set = false;
  bool auto_resize_set = false;
  bool send_key_set = false;
  bool timestamps_set = false;
  bool notifications_set = false;

  bool operator==(const TUIConfig&) const = default;
};

struct StorageConfig {
  std::string data_dir;

  bool operator==(const StorageConfig&) const = default;
};

struct DatabaseConfig {
  std::string driver;
  std::string dsn;

  bool operator==(const DatabaseConfig&) const = default;
};

struct LoggingConfig {
  std::string level;
  std::string file_path;
  std::string format;
  uint64_t max_size = 0;
  std::optional<bool> rotate_daily;
  std::optional<bool> compress;
  std::optional<int64_t> max_backups;
  Duration max_age{0};

  bool operator==(const LoggingConfig&) const = default;
};

struct TracingConfig {
  std::string exporter;
  std::string endpoint;
  bool enabled = false;

  bool enabled_set = false;

  bool operator==(const TracingConfig&) const = default;
};

struct ObservabilityConfig {
  TracingConfig tracing;

  bool operator==(const ObservabilityConfig&) const = default;
};

struct SandboxCredentialsConfig {
  StringMap env_vars;  // variable name -> "mask" or "deny"
  StringMap files;
  StringList inject_hosts;
  StringList extract;

  bool operator==(const SandboxCredentialsConfig&) const = default;
};

struct SandboxCompatConfig {
  std::optional<bool> allow_pty;
  bool allow_local_binding = false;
  StringList allow_unix_sockets;
  bool allow_all_unix_sockets = false;
  StringList extra_mach_services;
  bool allow_apple_events = false;

  bool operator==(const SandboxCompatConfig&) const = default;
};

struct SandboxFilesystemConfig {
  StringList denied_paths;

  bool operator==(const SandboxFilesystemConfig&) const = default;
};

struct SandboxConfig {
  StringList allowed_domains;
  StringList denied_domains;
  StringList denied_resolved_addresses;
  StringList exclude_domains;
  SandboxCredentialsConfig credentials;
  SandboxCompatConfig compat;
  SandboxFilesystemConfig filesystem;
  bool fail_if_unavailable = false;

  bool IsZero() const;
  base::Result<void> Validate() const;
  bool operator==(const SandboxConfig&) const = default;
};

struct AppConfig {
  standard::ModelRef default_model;
  std::map<standard::ProviderID, ProviderConfig> providers;
  ContextConfig context;
  RuntimeConfig runtime;
  SecurityConfig security;
  ToolsConfig tools;
  SearchConfig search;
  ZizuVeveConfig zizuveve;
  MCPConfig mcp;
  MemoryConfig memory;
  SchedulesConfig schedules;
  SkillsConfig skills;
  GitHubConfig github;
  browser::Config browser;
  computer::Config computer;
  TUIConfig tui;
  StorageConfig storage;
  DatabaseConfig database;
  LoggingConfig logging;
  ObservabilityConfig observability;
  SandboxConfig sandbox;
  A2AConfig a2a;
  BotConfig bot;
  MediaConfig media;
  // Set when a layer still used the deprecated tools.sandbox and Merge migrated it.
  bool legacy_sandbox_detected = false;

  // Compact JSON: section order, keys in table order, map members sorted, durations in
  // nanoseconds (duration texts in the bot section); markers never written. A plain secret
  // setting is written as "***".
  base::Result<std::string> MarshalJSON() const;
  // Reads a JSON form into a fresh zero record and replaces this one only on success.
  base::Result<void> UnmarshalJSON(std::string_view text);
  // A copy fit for display: plain search keys, a plain classifier key and provider headers
  // masked; references stay visible.
  AppConfig Redacted() const;
  // A deep copy; the record holds its lists and maps by value.
  AppConfig Clone() const { return *this; }

  bool operator==(const AppConfig&) const = default;
};

// Every built-in default; each call builds fresh lists and maps.
AppConfig DefaultAppConfig();

// Lays overlay over base: only what the overlay actually says changes the result.
AppConfig Merge(const AppConfig& base, const AppConfig& overlay);
// Base hooks, then overlay hooks whose command text is new.
std::vector<HookConfig> mergeHooks(const std::vector<HookConfig>& base,
                                   const std::vector<HookConfig>& overlay);

// The first 8 bytes of the SHA-256 of the JSON form, big-endian; 1 when encoding fails. Plain
// secret settings, masked in the JSON form, are hashed after it so that changing one counts.
uint64_t CalculateRevision(const AppConfig& config);

// The first failing rule of a merged configuration.
base::Result<void> ValidateAppConfig(const AppConfig& config);

// "reduced" when the trimmed text equals it ignoring case, else "full".
std::string NormalizeMotion(std::string_view motion);
// "ctrl+enter" when the trimmed text equals it ignoring case, else "enter".
std::string NormalizeSendKey(std::string_view key);

// Addresses of public services used as defaults.
inline constexpr const char* kDefaultSkillsHubURL = "https://tessary.dev";
inline constexpr const char* kDefaultGitHubAPIURL = "https://api.github.com";

}  // namespace oru::foundation::config
