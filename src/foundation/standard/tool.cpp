#include "foundation/standard/tool.h"

#include <unordered_map>

#include "base/utf8.h"
#include "foundation/standard/json_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {

RiskLevel CallRiskOf(const Tool& tool, const ToolCallContent& call) {
  if (const auto* rated = dynamic_cast<const CallRiskTool*>(&tool)) return rated->RiskForCall(call);
  return RiskLevel();
}

base::Result<void> ValidateToolDefinition(const ToolDefinition& def) {
  const base::Error& contract = ErrInvalidContract();
  if (def.id.Empty() && def.name.empty()) {
    return base::Errorf("{}: ToolDefinition Name/ID cannot be empty", contract);
  }
  if (def.name.empty()) return base::Errorf("{}: ToolDefinition Name cannot be empty", contract);
  if (!def.parameters.Empty() && !base::ParseJson(def.parameters.Bytes())) {
    return base::Errorf("{}: ToolDefinition Parameters is not valid JSON", contract);
  }
  return base::Ok();
}

std::string CanonicalToolName(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> kAliases = {
      {"cmd", "bash"},
      {"pwsh", "bash"},
      {"powershell", "bash"},
      {"read", "read"},
      {"readfile", "read"},
      {"read_file", "read"},
      {"view_file", "read"},
      {"readartifact", "read"},
      {"read_artifact", "read"},
      {"write", "write"},
      {"writefile", "write"},
      {"write_file", "write"},
      {"write_to_file", "write"},
      {"writeartifact", "write"},
      {"write_artifact", "write"},
      {"edit", "edit"},
      {"editfile", "edit"},
      {"edit_file", "edit"},
      {"replace_file_content", "edit"},
      {"glob", "glob"},
      {"grep", "grep"},
      {"grep_search", "grep"},
      {"github", "github"},
      {"webfetch", "web_fetch"},
      {"web_fetch", "web_fetch"},
      {"websearch", "web_search"},
      {"web_search", "web_search"},
      {"killbash", "kill_bash"},
      {"kill_bash", "kill_bash"},
      {"kill_shell", "kill_bash"},
      {"bashoutput", "bash_output"},
      {"bash_output", "bash_output"},
      {"job_output", "bash_output"},
      {"todowrite", "todo_write"},
      {"todo_write", "todo_write"},
      {"skillsearch", "skill_search"},
      {"skill_search", "skill_search"},
      {"browserread", "browser_read"},
      {"browser_read", "browser_read"},
      {"askuserquestion", "ask"},
      {"ask_user_question", "ask"},
      {"readremoteskill", "read_remote_skill"},
      {"read_remote_skill", "read_remote_skill"},
  };
  std::string lowered = base::utf8::Lower(base::utf8::TrimSpace(name));
  if (auto it = kAliases.find(lowered); it != kAliases.end()) return std::string(it->second);
  return lowered;
}

using jsonutil::Get;
using jsonutil::GetRaw;
using jsonutil::Json;

void to_json(Json& j, const ToolEffects& v) { j = v.bits; }

void from_json(const Json& j, ToolEffects& v) {
  if (!j.is_null()) j.get_to(v.bits);
}

void to_json(Json& j, const OutputPolicy& v) {
  j = Json::object();
  if (v.inline_limit != 0) j["inline_limit"] = v.inline_limit;
}

void from_json(const Json& j, OutputPolicy& v) {
  jsonutil::RequireObject(j, "OutputPolicy");
  Get(j, "inline_limit", v.inline_limit);
}

void to_json(Json& j, const ToolDefinition& v) {
  j = Json{{"id", v.id},
           {"name", v.name},
           {"description", v.description},
           {"parameters", jsonutil::Raw(v.parameters)},
           {"source", v.source}};
  if (!v.search_hint.empty()) j["search_hint"] = v.search_hint;
  if (v.defer) j["defer"] = true;
  if (v.always_load) j["always_load"] = true;
  if (!v.unlocks.empty()) j["unlocks"] = v.unlocks;
  j["effect"] = v.effect;
  j["effects"] = v.effects;
  j["idempotency"] = v.idempotency;
  j["output_policy"] = v.output;
  if (v.timeout_ms != 0) j["timeout_ms"] = v.timeout_ms;
  j["risk"] = v.risk;
  j["concurrency"] = v.concurrency;
}

void from_json(const Json& j, ToolDefinition& v) {
  jsonutil::RequireObject(j, "ToolDefinition");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  GetRaw(j, "parameters", v.parameters);
  Get(j, "source", v.source);
  Get(j, "search_hint", v.search_hint);
  Get(j, "defer", v.defer);
  Get(j, "always_load", v.always_load);
  Get(j, "unlocks", v.unlocks);
  Get(j, "effect", v.effect);
  Get(j, "effects", v.effects);
  Get(j, "idempotency", v.idempotency);
  Get(j, "output_policy", v.output);
  Get(j, "timeout_ms", v.timeout_ms);
  Get(j, "risk", v.risk);
  Get(j, "concurrency", v.concurrency);
}

void to_json(Json& j, const ToolRequest& v) {
  j = Json{{"execution_id", v.execution_id},
           {"session_id", v.session_id},
           {"turn_id", v.turn_id},
           {"cycle_id", v.cycle_id},
           {"request_id", v.request_id},
           {"call_id", v.call_id},
           {"call_index", v.call_index},
           {"name", v.name},
           {"arguments", jsonutil::Raw(v.arguments)}};
}

void from_json(const Json& j, ToolRequest& v) {
  jsonutil::RequireObject(j, "ToolRequest");
  Get(j, "execution_id", v.execution_id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "request_id", v.request_id);
  Get(j, "call_id", v.call_id);
  Get(j, "call_index", v.call_index);
  Get(j, "name", v.name);
  GetRaw(j, "arguments", v.arguments);
}

void to_json(Json& j, const NestedToolCall& v) {
  j = Json{{"name", v.name}};
  if (!v.arguments.Empty()) j["arguments"] = jsonutil::Raw(v.arguments);
  if (v.is_error) j["is_error"] = true;
  if (!v.text.empty()) j["text"] = v.text;
  if (v.duration_ms != 0) j["duration_ms"] = v.duration_ms;
}

void from_json(const Json& j, NestedToolCall& v) {
  jsonutil::RequireObject(j, "NestedToolCall");
  Get(j, "name", v.name);
  GetRaw(j, "arguments", v.arguments);
  Get(j, "is_error", v.is_error);
  Get(j, "text", v.text);
  Get(j, "duration_ms", v.duration_ms);
}

void to_json(Json& j, const ToolResult& v) {
  j = Json{{"execution_id", v.execution_id},
           {"call_id", v.call_id},
           {"call_index", v.call_index},
           {"name", v.name}};
  if (!v.content.empty()) j["content"] = v.content;
  if (v.artifact) j["artifact"] = *v.artifact;
  j["is_error"] = v.is_error;
  if (v.truncated) j["truncated"] = true;
  if (!v.output_mode.Empty()) j["output_mode"] = v.output_mode;
  j["duration_ms"] = v.duration_ms;
  if (!v.metadata.empty()) j["metadata"] = v.metadata;
  if (v.presentation) j["presentation"] = *v.presentation;
  if (v.process_transition) j["process_transition"] = *v.process_transition;
  if (!v.nested.empty()) j["nested"] = v.nested;
}

void from_json(const Json& j, ToolResult& v) {
  jsonutil::RequireObject(j, "ToolResult");
  Get(j, "execution_id", v.execution_id);
  Get(j, "call_id", v.call_id);
  Get(j, "call_index", v.call_index);
  Get(j, "name", v.name);
  Get(j, "content", v.content);
  Get(j, "artifact", v.artifact);
  Get(j, "is_error", v.is_error);
  Get(j, "truncated", v.truncated);
  Get(j, "output_mode", v.output_mode);
  Get(j, "duration_ms", v.duration_ms);
  Get(j, "metadata", v.metadata);
  Get(j, "presentation", v.presentation);
  Get(j, "process_transition", v.process_transition);
  Get(j, "nested", v.nested);
}

}  // namespace oru::foundation::standard
