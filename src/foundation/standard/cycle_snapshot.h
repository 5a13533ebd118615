// The frozen picture a model cycle runs against (model, tools, skills, policy, working
// directory and the revisions it was taken from), its check, the context helpers through which
// tools see it, and the capability summary shown to clients.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

// The model snapshot's members sit at the top level of the JSON object.
struct CycleSnapshot : ModelSnapshot {
  CycleID cycle_id;
  TurnID turn_id;
  SessionID session_id;
  ProviderID provider_id;
  ProtocolID protocol_id;
  std::vector<ToolDefinition> tools;
  std::vector<SkillSummary> skills;
  std::vector<std::string> deferred_tools;
  std::vector<std::string> deferred_tool_catalog;
  uint64_t mcp_revision = 0;
  uint64_t config_revision = 0;
  uint64_t skill_revision = 0;
  ExecutionPolicySnapshot execution_policy;
  std::string working_directory;
  bool avoid_prompts = false;
  std::vector<std::string> allowed_tools;
  Time created_at = base::ZeroTime();

  bool operator==(const CycleSnapshot&) const = default;
};

// The system prompt blocks of the running cycle, inherited by a forked child agent.
struct FrozenPrompt {
  std::vector<Content> system;

  bool operator==(const FrozenPrompt&) const = default;
};

struct CapabilityRevision {
  uint64_t config = 0;
  uint64_t mcp = 0;
  uint64_t skills = 0;
  uint64_t tools = 0;

  bool operator==(const CapabilityRevision&) const = default;
};

// What a session may use, as shown to clients.
struct CapabilitySummary {
  Model model;
  std::vector<ToolDefinition> tools;
  std::vector<SkillSummary> skills;
  CapabilityRevision revision;

  bool operator==(const CapabilitySummary&) const = default;
};

// The first failed rule, wrapping ErrInvalidContract (a failing tool definition's own error is
// returned as it is). The session id is not required.
base::Result<void> ValidateCycleSnapshot(const CycleSnapshot& snapshot);

// A derived context carrying a copy of the snapshot.
base::Context WithCycleSnapshot(const base::Context& ctx, const CycleSnapshot& snapshot);
// The carried snapshot, if any.
std::optional<CycleSnapshot> CycleSnapshotFromContext(const base::Context& ctx);

base::Context WithFrozenPrompt(const base::Context& ctx, std::vector<Content> system);
// The carried system blocks, if any.
std::optional<std::vector<Content>> FrozenPromptFromContext(const base::Context& ctx);

void to_json(nlohmann::json& j, const CycleSnapshot& v);
void from_json(const nlohmann::json& j, CycleSnapshot& v);
void to_json(nlohmann::json& j, const CapabilityRevision& v);
void from_json(const nlohmann::json& j, CapabilityRevision& v);
void to_json(nlohmann::json& j, const CapabilitySummary& v);
void from_json(const nlohmann::json& j, CapabilitySummary& v);

}  // namespace oru::foundation::standard
