#include "ports/capability_adapter.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "tools/toolpolicy/toolpolicy.h"

namespace oru::ports {

namespace {

constexpr std::array<std::string_view, 4> kCodeTools = {"Outline", "run_code", "CodeGraph",
                                                        "SearchSymbols"};

// "task" is the legacy name of the subagent tool.
std::string_view CanonicalName(std::string_view name) {
  return name == "task" ? std::string_view("subagent") : name;
}

}  // namespace

bool IsCodeTool(std::string_view name) {
  return std::find(kCodeTools.begin(), kCodeTools.end(), name) != kCodeTools.end();
}

base::Result<std::shared_ptr<CapabilityAdapter>> CapabilityAdapter::New(
    std::shared_ptr<model::capability::Manager> mgr, CodeModeFunc code_tool_allowed) {
  if (!mgr) return std::unexpected(base::Errorf("capability adapter: capability manager is nil"));
  return std::shared_ptr<CapabilityAdapter>(
      new CapabilityAdapter(std::move(mgr), std::move(code_tool_allowed)));
}

base::Result<st::CycleSnapshot> CapabilityAdapter::CreateCycleSnapshot(const base::Context& ctx,
                                                                       const st::TurnSnapshot& turn,
                                                                       const st::CycleID& cycle,
                                                                       const st::ModelRef& model) {
  model::capability::SnapshotInput in;
  in.turn = turn;
  in.cycle_id = cycle;
  in.requested_model = model;
  auto snapshot = ORU_TRY(mgr_->CreateCycleSnapshot(ctx, in));
  return WithoutUnavailableTools(std::move(snapshot));
}

st::CycleSnapshot CapabilityAdapter::WithoutUnavailableTools(st::CycleSnapshot snapshot) const {
  if (!code_tool_allowed_ ||
      code_tool_allowed_(base::ascii::TrimSpace(snapshot.working_directory))) {
    return snapshot;
  }
  std::erase_if(snapshot.tools, [](const st::ToolDefinition& d) { return IsCodeTool(d.name); });
  auto by_name = [](const std::string& n) { return IsCodeTool(n); };
  std::erase_if(snapshot.deferred_tools, by_name);
  std::erase_if(snapshot.deferred_tool_catalog, by_name);
  return snapshot;
}

uint64_t CapabilityAdapter::SkillRevision() { return mgr_->SkillRevision(); }

base::Result<std::shared_ptr<ToolResolver>> ToolResolver::New(Options options) {
  if (!options.tools) return std::unexpected(base::Errorf("tool resolver: tool registry is nil"));
  return std::shared_ptr<ToolResolver>(new ToolResolver(std::move(options)));
}

foundation::config::ToolPolicyOverride ToolResolver::OverrideFor(std::string_view name) const {
  if (auto it = o_.overrides.find(std::string(name)); it != o_.overrides.end()) return it->second;
  if (name == "subagent") {
    if (auto it = o_.overrides.find("task"); it != o_.overrides.end()) return it->second;
  }
  return {};
}

std::shared_ptr<st::Tool> ToolResolver::withOverride(std::string_view name,
                                                     std::shared_ptr<st::Tool> tool) const {
  return tools::toolpolicy::Apply(std::move(tool), OverrideFor(name));
}

std::shared_ptr<st::Tool> ToolResolver::Resolve(std::string_view raw_name,
                                                const st::CycleSnapshot& snapshot) {
  std::string_view name = CanonicalName(raw_name);
  std::string_view dir = base::ascii::TrimSpace(snapshot.working_directory);

  if (o_.session_tools && !snapshot.session_id.Empty()) {
    if (auto tool = o_.session_tools->Resolve(snapshot.session_id, name)) {
      return withOverride(name, std::move(tool));
    }
  }
  if (IsCodeTool(name) && o_.code_enabled && !o_.code_enabled(dir)) {
    if (o_.logger) {
      o_.logger->Warn("tool withdrawn for this workspace",
                      foundation::log::String("tool", std::string(name)),
                      foundation::log::String("session", snapshot.session_id.String()),
                      foundation::log::String("workspace", snapshot.working_directory));
    }
    return nullptr;
  }
  if (auto tool = o_.tools->Get(name)) {
    return withOverride(name, bindToScope(std::move(tool), snapshot));
  }
  if (o_.mcp) {
    if (auto tool = o_.mcp->AdapterFor(dir, name)) return withOverride(name, std::move(tool));
  }
  return nullptr;
}

std::shared_ptr<st::Tool> ToolResolver::bindToScope(std::shared_ptr<st::Tool> tool,
                                                    const st::CycleSnapshot& snapshot) const {
  std::string dir(base::ascii::TrimSpace(snapshot.working_directory));
  if (dir.empty()) return tool;
  auto* rebindable = dynamic_cast<const tools::Rebindable*>(tool.get());
  if (!rebindable) return tool;
  tools::ToolContext scoped = o_.base;
  bool changed = false;
  if (dir != o_.base.work_dir) {
    scoped.work_dir = dir;
    scoped.workspace_roots = {dir};
    changed = true;
  }
  if (o_.code_enabled) {
    bool enabled = o_.code_enabled(dir);
    if (enabled != o_.base.code_enabled) {
      scoped.code_enabled = enabled;
      changed = true;
    }
  }
  return changed ? rebindable->Rebind(scoped) : tool;
}

}  // namespace oru::ports
