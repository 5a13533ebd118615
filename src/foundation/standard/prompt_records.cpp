#include "foundation/standard/prompt_records.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;

namespace {

using jsonutil::PutList;
using jsonutil::PutStr;

}  // namespace

void to_json(Json& j, const SystemPromptSection& v) {
  j = Json{{"id", v.id}, {"priority", v.priority}, {"content", v.content}, {"tokens", v.tokens}};
  if (!v.cache_hint.Empty()) j["cache_hint"] = v.cache_hint;
  j["required"] = v.required;
  j["regenerable"] = v.regenerable;
  if (!base::IsZeroTime(v.freshness)) j["freshness"] = jsonutil::TimeText(v.freshness);
  if (!v.retention.Empty()) j["retention"] = v.retention;
  if (v.tail) j["tail"] = true;
}

void from_json(const Json& j, SystemPromptSection& v) {
  jsonutil::RequireObject(j, "SystemPromptSection");
  Get(j, "id", v.id);
  Get(j, "priority", v.priority);
  Get(j, "content", v.content);
  Get(j, "tokens", v.tokens);
  Get(j, "cache_hint", v.cache_hint);
  Get(j, "required", v.required);
  Get(j, "regenerable", v.regenerable);
  GetTime(j, "freshness", v.freshness);
  Get(j, "retention", v.retention);
  Get(j, "tail", v.tail);
}

void to_json(Json& j, const SystemPromptBuildResult& v) {
  j = Json{{"sections", v.sections}};
  PutList(j, "dropped_section_ids", v.dropped_section_ids);
}

void from_json(const Json& j, SystemPromptBuildResult& v) {
  jsonutil::RequireObject(j, "SystemPromptBuildResult");
  Get(j, "sections", v.sections);
  Get(j, "dropped_section_ids", v.dropped_section_ids);
}

void to_json(Json& j, const ProjectInstruction& v) {
  j = Json{{"path", v.path}, {"content", v.content}};
}

void from_json(const Json& j, ProjectInstruction& v) {
  jsonutil::RequireObject(j, "ProjectInstruction");
  Get(j, "path", v.path);
  Get(j, "content", v.content);
}

void to_json(Json& j, const ConfigPaths& v) {
  j = Json::object();
  PutStr(j, "config_file", v.config_file);
  PutList(j, "skill_dirs", v.skill_dirs);
  PutList(j, "mcp_config_files", v.mcp_config_files);
  PutStr(j, "custom_model_dir", v.custom_model_dir);
}

void from_json(const Json& j, ConfigPaths& v) {
  jsonutil::RequireObject(j, "ConfigPaths");
  Get(j, "config_file", v.config_file);
  Get(j, "skill_dirs", v.skill_dirs);
  Get(j, "mcp_config_files", v.mcp_config_files);
  Get(j, "custom_model_dir", v.custom_model_dir);
}

void to_json(Json& j, const SkillSummary& v) {
  j = Json{{"id", v.id}, {"name", v.name}, {"description", v.description}};
  PutStr(j, "location", v.location);
  PutStr(j, "executable_root", v.executable_root);
  PutStr(j, "version", v.version);
  j["scope"] = v.scope;
  if (v.disable_model_invocation) j["disable_model_invocation"] = true;
  PutList(j, "required_tools", v.required_tools);
  PutList(j, "triggers", v.triggers);
  PutList(j, "tags", v.tags);
  PutStr(j, "content_hash", v.content_hash);
}

void from_json(const Json& j, SkillSummary& v) {
  jsonutil::RequireObject(j, "SkillSummary");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "location", v.location);
  Get(j, "executable_root", v.executable_root);
  Get(j, "version", v.version);
  Get(j, "scope", v.scope);
  Get(j, "disable_model_invocation", v.disable_model_invocation);
  Get(j, "required_tools", v.required_tools);
  Get(j, "triggers", v.triggers);
  Get(j, "tags", v.tags);
  Get(j, "content_hash", v.content_hash);
}

void to_json(Json& j, const SystemPromptContext& v) {
  j = Json{{"model", v.model}, {"budget", v.budget}, {"is_resuming", v.is_resuming}};
  if (v.memory_available) j["memory_available"] = true;
  PutStr(j, "working_directory", v.working_directory);
  if (!v.tools.empty()) j["tools"] = v.tools;
  PutList(j, "deferred_tools", v.deferred_tools);
  PutList(j, "deferred_tool_catalog", v.deferred_tool_catalog);
  if (!v.project_instructions.empty()) j["project_instructions"] = v.project_instructions;
  if (!v.active_skills.empty()) j["active_skills"] = v.active_skills;
  if (v.subagent_scope) j["subagent_scope"] = *v.subagent_scope;
  if (!v.configuration_paths.Empty()) j["configuration_paths"] = v.configuration_paths;
}

void from_json(const Json& j, SystemPromptContext& v) {
  jsonutil::RequireObject(j, "SystemPromptContext");
  Get(j, "model", v.model);
  Get(j, "budget", v.budget);
  Get(j, "is_resuming", v.is_resuming);
  Get(j, "memory_available", v.memory_available);
  Get(j, "working_directory", v.working_directory);
  Get(j, "tools", v.tools);
  Get(j, "deferred_tools", v.deferred_tools);
  Get(j, "deferred_tool_catalog", v.deferred_tool_catalog);
  Get(j, "project_instructions", v.project_instructions);
  Get(j, "active_skills", v.active_skills);
  Get(j, "subagent_scope", v.subagent_scope);
  Get(j, "configuration_paths", v.configuration_paths);
}

void to_json(Json& j, const RuleID& v) { j = Json{{"scope", v.scope}, {"name", v.name}}; }

void from_json(const Json& j, RuleID& v) {
  jsonutil::RequireObject(j, "RuleID");
  Get(j, "scope", v.scope);
  Get(j, "name", v.name);
}

void to_json(Json& j, const RuleMatch& v) {
  j = Json::object();
  PutList(j, "paths", v.paths);
  PutList(j, "tools", v.tools);
}

void from_json(const Json& j, RuleMatch& v) {
  jsonutil::RequireObject(j, "RuleMatch");
  Get(j, "paths", v.paths);
  Get(j, "tools", v.tools);
}

void to_json(Json& j, const Rule& v) {
  j = Json{{"id", v.id},
           {"scope", v.scope},
           {"content", v.content},
           {"priority", v.priority},
           {"revision", v.revision}};
  if (!v.match.MatchesAnything()) j["match"] = v.match;
}

void from_json(const Json& j, Rule& v) {
  jsonutil::RequireObject(j, "Rule");
  Get(j, "id", v.id);
  Get(j, "scope", v.scope);
  Get(j, "content", v.content);
  Get(j, "priority", v.priority);
  Get(j, "revision", v.revision);
  Get(j, "match", v.match);
}

void to_json(Json& j, const StickyRuleConfig& v) {
  j = Json{{"enabled", v.enabled}, {"max_rules", v.max_rules}, {"max_tokens", v.max_tokens}};
}

void from_json(const Json& j, StickyRuleConfig& v) {
  jsonutil::RequireObject(j, "StickyRuleConfig");
  Get(j, "enabled", v.enabled);
  Get(j, "max_rules", v.max_rules);
  Get(j, "max_tokens", v.max_tokens);
}

void to_json(Json& j, const ShakeConfig& v) {
  j = Json{{"enabled", v.enabled},
           {"protected_recent_tool_tokens", v.protected_recent_tool_tokens},
           {"min_estimated_savings", v.min_estimated_savings},
           {"min_result_tokens", v.min_result_tokens},
           {"result_window_threshold_chars", v.result_window_threshold_chars},
           {"result_window_head_chars", v.result_window_head_chars},
           {"result_window_tail_chars", v.result_window_tail_chars}};
}

void from_json(const Json& j, ShakeConfig& v) {
  jsonutil::RequireObject(j, "ShakeConfig");
  Get(j, "enabled", v.enabled);
  Get(j, "protected_recent_tool_tokens", v.protected_recent_tool_tokens);
  Get(j, "min_estimated_savings", v.min_estimated_savings);
  Get(j, "min_result_tokens", v.min_result_tokens);
  Get(j, "result_window_threshold_chars", v.result_window_threshold_chars);
  Get(j, "result_window_head_chars", v.result_window_head_chars);
  Get(j, "result_window_tail_chars", v.result_window_tail_chars);
}

void to_json(Json& j, const SkillCandidate& v) {
  j = Json{{"id", v.id}, {"skill", v.skill}, {"ref", v.ref}, {"score", v.score}};
  PutList(j, "reasons", v.reasons);
}

void from_json(const Json& j, SkillCandidate& v) {
  jsonutil::RequireObject(j, "SkillCandidate");
  Get(j, "id", v.id);
  Get(j, "skill", v.skill);
  Get(j, "ref", v.ref);
  Get(j, "score", v.score);
  Get(j, "reasons", v.reasons);
}

void to_json(Json& j, const SkillCandidatesNotice& v) { j = Json{{"skills", v.skills}}; }

void from_json(const Json& j, SkillCandidatesNotice& v) {
  jsonutil::RequireObject(j, "SkillCandidatesNotice");
  Get(j, "skills", v.skills);
}

void to_json(Json& j, const ResolvedSkill& v) {
  j = Json{{"name", v.name},
           {"ref", v.ref},
           {"scope", v.scope},
           {"source_path", v.source_path},
           {"executable_root", v.executable_root},
           {"revision", v.revision}};
}

void from_json(const Json& j, ResolvedSkill& v) {
  jsonutil::RequireObject(j, "ResolvedSkill");
  Get(j, "name", v.name);
  Get(j, "ref", v.ref);
  Get(j, "scope", v.scope);
  Get(j, "source_path", v.source_path);
  Get(j, "executable_root", v.executable_root);
  Get(j, "revision", v.revision);
}

void to_json(Json& j, const ActivatedSkill& v) {
  j = Json{{"summary", v.summary},
           {"body", v.body},
           {"ref", v.ref},
           {"executable_root", v.executable_root},
           {"revision", v.revision}};
}

void from_json(const Json& j, ActivatedSkill& v) {
  jsonutil::RequireObject(j, "ActivatedSkill");
  Get(j, "summary", v.summary);
  Get(j, "body", v.body);
  Get(j, "ref", v.ref);
  Get(j, "executable_root", v.executable_root);
  Get(j, "revision", v.revision);
}

void to_json(Json& j, const ExternalPromptArg& v) {
  j = Json{{"name", v.name}};
  PutStr(j, "description", v.description);
  if (v.required) j["required"] = true;
}

void from_json(const Json& j, ExternalPromptArg& v) {
  jsonutil::RequireObject(j, "ExternalPromptArg");
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "required", v.required);
}

void to_json(Json& j, const ExternalPrompt& v) {
  j = Json{{"server", v.server}, {"name", v.name}};
  PutStr(j, "title", v.title);
  PutStr(j, "description", v.description);
  if (!v.arguments.empty()) j["arguments"] = v.arguments;
}

void from_json(const Json& j, ExternalPrompt& v) {
  jsonutil::RequireObject(j, "ExternalPrompt");
  Get(j, "server", v.server);
  Get(j, "name", v.name);
  Get(j, "title", v.title);
  Get(j, "description", v.description);
  Get(j, "arguments", v.arguments);
}

void to_json(Json& j, const ExternalResource& v) {
  j = Json{{"server", v.server}, {"uri", v.uri}};
  PutStr(j, "name", v.name);
  PutStr(j, "description", v.description);
  PutStr(j, "mime_type", v.mime_type);
}

void from_json(const Json& j, ExternalResource& v) {
  jsonutil::RequireObject(j, "ExternalResource");
  Get(j, "server", v.server);
  Get(j, "uri", v.uri);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "mime_type", v.mime_type);
}

void to_json(Json& j, const CodeGraphStatus& v) {
  j = Json{{"enabled", v.enabled}, {"scanning", v.scanning}};
  PutStr(j, "phase", v.phase);
  j["done"] = v.done;
  j["total"] = v.total;
}

void from_json(const Json& j, CodeGraphStatus& v) {
  jsonutil::RequireObject(j, "CodeGraphStatus");
  Get(j, "enabled", v.enabled);
  Get(j, "scanning", v.scanning);
  Get(j, "phase", v.phase);
  Get(j, "done", v.done);
  Get(j, "total", v.total);
}

}  // namespace oru::foundation::standard
