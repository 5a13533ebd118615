// Records exchanged about what goes into a model request: system prompt sections, project
// instructions, rules, skills, extension prompts and resources, and the code-graph status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/subagent.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

using ContextRetention = TypedString<struct ContextRetentionTag>;
inline constexpr ContextRetention::Literal kRetentionAlways{"always"};
inline constexpr ContextRetention::Literal kRetentionRegenerable{"regenerable"};

using RuleScope = TypedString<struct RuleScopeTag>;
inline constexpr RuleScope::Literal kRuleScopeGlobal{"global"};
inline constexpr RuleScope::Literal kRuleScopeProject{"project"};
inline constexpr RuleScope::Literal kRuleScopeSession{"session"};
inline constexpr RuleScope::Literal kRuleScopeTask{"task"};

using RulePriority = int64_t;

// Where a skill comes from; the values are the skill subsystem's.
using SkillScope = TypedString<struct SkillScopeTag>;

using MCPServerStatus = TypedString<struct MCPServerStatusTag>;
inline constexpr MCPServerStatus::Literal kMCPServerConnecting{"connecting"};
inline constexpr MCPServerStatus::Literal kMCPServerHealthy{"healthy"};
inline constexpr MCPServerStatus::Literal kMCPServerFailed{"failed"};
inline constexpr MCPServerStatus::Literal kMCPServerDisconnected{"disconnected"};

struct SystemPromptSection {
  std::string id;
  int64_t priority = 0;
  std::string content;
  int64_t tokens = 0;
  CacheHint cache_hint;
  bool required = false;
  bool regenerable = false;
  Time freshness = base::ZeroTime();
  ContextRetention retention;
  bool tail = false;  // placed apart from the leading system text

  bool operator==(const SystemPromptSection&) const = default;
};

struct SystemPromptBuildResult {
  std::vector<SystemPromptSection> sections;
  std::vector<std::string> dropped_section_ids;

  bool operator==(const SystemPromptBuildResult&) const = default;
};

struct ProjectInstruction {
  std::string path;
  std::string content;

  bool operator==(const ProjectInstruction&) const = default;
};

// Where the session's configuration lives, told to the model.
struct ConfigPaths {
  std::string config_file;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> mcp_config_files;
  std::string custom_model_dir;

  bool Empty() const {
    return config_file.empty() && skill_dirs.empty() && mcp_config_files.empty() &&
           custom_model_dir.empty();
  }
  bool operator==(const ConfigPaths&) const = default;
};

struct SkillSummary {
  SkillID id;
  std::string name;
  std::string description;
  std::string location;
  std::string executable_root;
  std::string version;
  SkillScope scope;
  bool disable_model_invocation = false;
  std::vector<std::string> required_tools;
  std::vector<std::string> triggers;
  std::vector<std::string> tags;
  std::string content_hash;

  bool operator==(const SkillSummary&) const = default;
};

// What a system prompt is built from.
struct SystemPromptContext {
  Model model;
  int64_t budget = 0;  // tokens
  bool is_resuming = false;
  bool memory_available = false;
  std::string working_directory;
  std::vector<ToolDefinition> tools;
  std::vector<std::string> deferred_tools;
  std::vector<std::string> deferred_tool_catalog;
  std::vector<ProjectInstruction> project_instructions;
  std::vector<SkillSummary> active_skills;
  std::optional<SubagentScope> subagent_scope;
  ConfigPaths configuration_paths;

  bool operator==(const SystemPromptContext&) const = default;
};

struct RuleID {
  RuleScope scope;
  std::string name;

  bool operator==(const RuleID&) const = default;
};

// The file paths and tool names a rule applies to.
struct RuleMatch {
  std::vector<std::string> paths;
  std::vector<std::string> tools;

  // Both lists empty: the rule applies everywhere.
  bool MatchesAnything() const { return paths.empty() && tools.empty(); }
  bool operator==(const RuleMatch&) const = default;
};

struct Rule {
  RuleID id;
  RuleScope scope;
  std::string content;
  RulePriority priority = 0;
  uint64_t revision = 0;
  RuleMatch match;

  bool operator==(const Rule&) const = default;
};

// Rules re-sent with every request.
struct StickyRuleConfig {
  bool enabled = false;
  int64_t max_rules = 0;
  int64_t max_tokens = 0;

  bool operator==(const StickyRuleConfig&) const = default;
};

// Trimming of old tool results.
struct ShakeConfig {
  bool enabled = false;
  int64_t protected_recent_tool_tokens = 0;
  int64_t min_estimated_savings = 0;
  int64_t min_result_tokens = 0;
  int64_t result_window_threshold_chars = 0;
  int64_t result_window_head_chars = 0;
  int64_t result_window_tail_chars = 0;

  bool operator==(const ShakeConfig&) const = default;
};

struct SkillCandidate {
  std::string id;
  SkillSummary skill;
  std::string ref;
  double score = 0;
  std::vector<std::string> reasons;

  bool operator==(const SkillCandidate&) const = default;
};

struct SkillCandidatesNotice {
  std::vector<std::string> skills;

  bool operator==(const SkillCandidatesNotice&) const = default;
};

// In memory only.
struct SkillRouting {
  std::vector<SkillCandidate> candidates;
  bool decided = false;

  bool operator==(const SkillRouting&) const = default;
};

struct ResolvedSkill {
  std::string name;
  std::string ref;
  SkillScope scope;
  std::string source_path;
  std::string executable_root;
  uint64_t revision = 0;

  bool operator==(const ResolvedSkill&) const = default;
};

struct ActivatedSkill {
  SkillSummary summary;
  std::string body;  // the skill's text
  std::string ref;
  std::string executable_root;
  uint64_t revision = 0;

  bool operator==(const ActivatedSkill&) const = default;
};

struct ExternalPromptArg {
  std::string name;
  std::string description;
  bool required = false;

  bool operator==(const ExternalPromptArg&) const = default;
};

// A prompt offered by an extension server.
struct ExternalPrompt {
  std::string server;
  std::string name;
  std::string title;
  std::string description;
  std::vector<ExternalPromptArg> arguments;

  bool operator==(const ExternalPrompt&) const = default;
};

// A resource offered by an extension server.
struct ExternalResource {
  std::string server;
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;

  bool operator==(const ExternalResource&) const = default;
};

struct CodeGraphStatus {
  bool enabled = false;
  bool scanning = false;
  std::string phase;
  int64_t done = 0;
  int64_t total = 0;

  bool operator==(const CodeGraphStatus&) const = default;
};

void to_json(nlohmann::json& j, const SystemPromptSection& v);
void from_json(const nlohmann::json& j, SystemPromptSection& v);
void to_json(nlohmann::json& j, const SystemPromptBuildResult& v);
void from_json(const nlohmann::json& j, SystemPromptBuildResult& v);
void to_json(nlohmann::json& j, const ProjectInstruction& v);
void from_json(const nlohmann::json& j, ProjectInstruction& v);
void to_json(nlohmann::json& j, const ConfigPaths& v);
void from_json(const nlohmann::json& j, ConfigPaths& v);
void to_json(nlohmann::json& j, const SkillSummary& v);
void from_json(const nlohmann::json& j, SkillSummary& v);
void to_json(nlohmann::json& j, const SystemPromptContext& v);
void from_json(const nlohmann::json& j, SystemPromptContext& v);
void to_json(nlohmann::json& j, const RuleID& v);
void from_json(const nlohmann::json& j, RuleID& v);
void to_json(nlohmann::json& j, const RuleMatch& v);
void from_json(const nlohmann::json& j, RuleMatch& v);
void to_json(nlohmann::json& j, const Rule& v);
void from_json(const nlohmann::json& j, Rule& v);
void to_json(nlohmann::json& j, const StickyRuleConfig& v);
void from_json(const nlohmann::json& j, StickyRuleConfig& v);
void to_json(nlohmann::json& j, const ShakeConfig& v);
void from_json(const nlohmann::json& j, ShakeConfig& v);
void to_json(nlohmann::json& j, const SkillCandidate& v);
void from_json(const nlohmann::json& j, SkillCandidate& v);
void to_json(nlohmann::json& j, const SkillCandidatesNotice& v);
void from_json(const nlohmann::json& j, SkillCandidatesNotice& v);
void to_json(nlohmann::json& j, const ResolvedSkill& v);
void from_json(const nlohmann::json& j, ResolvedSkill& v);
void to_json(nlohmann::json& j, const ActivatedSkill& v);
void from_json(const nlohmann::json& j, ActivatedSkill& v);
void to_json(nlohmann::json& j, const ExternalPromptArg& v);
void from_json(const nlohmann::json& j, ExternalPromptArg& v);
void to_json(nlohmann::json& j, const ExternalPrompt& v);
void from_json(const nlohmann::json& j, ExternalPrompt& v);
void to_json(nlohmann::json& j, const ExternalResource& v);
void from_json(const nlohmann::json& j, ExternalResource& v);
void to_json(nlohmann::json& j, const CodeGraphStatus& v);
void from_json(const nlohmann::json& j, CodeGraphStatus& v);

}  // namespace oru::foundation::standard
