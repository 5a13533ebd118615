#include "foundation/standard/cycle_snapshot.h"

#include <set>

#include "foundation/standard/json_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {

namespace {

const base::ContextKey<CycleSnapshot> kCycleSnapshotKey{"cycle-snapshot"};
const base::ContextKey<FrozenPrompt> kFrozenPromptKey{"frozen-prompt"};

base::Error Contract(std::string_view rule) {
  return base::Errorf("{}: {}", ErrInvalidContract(), rule);
}

using jsonutil::PutList;

}  // namespace

base::Result<void> ValidateCycleSnapshot(const CycleSnapshot& s) {
  if (s.cycle_id.Empty()) return Contract("CycleSnapshot CycleID cannot be empty");
  if (s.turn_id.Empty()) return Contract("CycleSnapshot TurnID cannot be empty");
  if (s.provider_id.Empty()) return Contract("CycleSnapshot ProviderID cannot be empty");
  if (s.protocol_id.Empty()) return Contract("CycleSnapshot ProtocolID cannot be empty");
  if (auto ok = ValidateModel(s.model); !ok) {
    return base::Errorf("invalid model in CycleSnapshot: {}", ok.error());
  }
  if (s.provider_id != s.model.ref.provider_id) {
    return Contract("CycleSnapshot ProviderID mismatch with Model.Ref.ProviderID");
  }
  std::set<std::string_view> seen;
  for (const auto& tool : s.tools) {
    if (auto ok = ValidateToolDefinition(tool); !ok) return ok.error();
    if (!seen.insert(tool.name).second) {
      return Contract(fmt::format("duplicate tool name in CycleSnapshot: {}", tool.name));
    }
  }
  return base::Ok();
}

base::Context WithCycleSnapshot(const base::Context& ctx, const CycleSnapshot& snapshot) {
  return base::WithValue(ctx, kCycleSnapshotKey, snapshot);
}

std::optional<CycleSnapshot> CycleSnapshotFromContext(const base::Context& ctx) {
  if (const CycleSnapshot* s = ctx.Value(kCycleSnapshotKey)) return *s;
  return std::nullopt;
}

base::Context WithFrozenPrompt(const base::Context& ctx, std::vector<Content> system) {
  return base::WithValue(ctx, kFrozenPromptKey, FrozenPrompt{std::move(system)});
}

std::optional<std::vector<Content>> FrozenPromptFromContext(const base::Context& ctx) {
  if (const FrozenPrompt* p = ctx.Value(kFrozenPromptKey)) return p->system;
  return std::nullopt;
}

void to_json(nlohmann::json& j, const CycleSnapshot& v) {
  to_json(j, static_cast<const ModelSnapshot&>(v));
  j["cycle_id"] = v.cycle_id;
  j["turn_id"] = v.turn_id;
  if (!v.session_id.Empty()) j["session_id"] = v.session_id;
  j["provider_id"] = v.provider_id;
  j["protocol_id"] = v.protocol_id;
  j["tools"] = v.tools;
  j["skills"] = v.skills;
  PutList(j, "deferred_tools", v.deferred_tools);
  PutList(j, "deferred_tool_catalog", v.deferred_tool_catalog);
  j["mcp_revision"] = v.mcp_revision;
  j["config_revision"] = v.config_revision;
  if (v.skill_revision != 0) j["skill_revision"] = v.skill_revision;
  j["execution_policy"] = v.execution_policy;
  j["working_directory"] = v.working_directory;
  if (v.avoid_prompts) j["avoid_prompts"] = true;
  PutList(j, "allowed_tools", v.allowed_tools);
  j["created_at"] = jsonutil::TimeText(v.created_at);
}

void from_json(const nlohmann::json& j, CycleSnapshot& v) {
  using namespace jsonutil;
  RequireObject(j, "cycle snapshot");
  from_json(j, static_cast<ModelSnapshot&>(v));
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "session_id", v.session_id);
  Get(j, "provider_id", v.provider_id);
  Get(j, "protocol_id", v.protocol_id);
  Get(j, "tools", v.tools);
  Get(j, "skills", v.skills);
  Get(j, "deferred_tools", v.deferred_tools);
  Get(j, "deferred_tool_catalog", v.deferred_tool_catalog);
  Get(j, "mcp_revision", v.mcp_revision);
  Get(j, "config_revision", v.config_revision);
  Get(j, "skill_revision", v.skill_revision);
  Get(j, "execution_policy", v.execution_policy);
  Get(j, "working_directory", v.working_directory);
  Get(j, "avoid_prompts", v.avoid_prompts);
  Get(j, "allowed_tools", v.allowed_tools);
  GetTime(j, "created_at", v.created_at);
}

void to_json(nlohmann::json& j, const CapabilityRevision& v) {
  j = nlohmann::json{
      {"config", v.config}, {"mcp", v.mcp}, {"skills", v.skills}, {"tools", v.tools}};
}

void from_json(const nlohmann::json& j, CapabilityRevision& v) {
  using namespace jsonutil;
  RequireObject(j, "capability revision");
  Get(j, "config", v.config);
  Get(j, "mcp", v.mcp);
  Get(j, "skills", v.skills);
  Get(j, "tools", v.tools);
}

void to_json(nlohmann::json& j, const CapabilitySummary& v) {
  j = nlohmann::json{
      {"model", v.model}, {"tools", v.tools}, {"skills", v.skills}, {"revision", v.revision}};
}

void from_json(const nlohmann::json& j, CapabilitySummary& v) {
  using namespace jsonutil;
  RequireObject(j, "capability summary");
  Get(j, "model", v.model);
  Get(j, "tools", v.tools);
  Get(j, "skills", v.skills);
  Get(j, "revision", v.revision);
}

}  // namespace oru::foundation::standard
