// The runtime's capability and tool-resolution ports over the capability manager, the tool
// registries and the MCP manager. Code tools are withdrawn where code mode is off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/runtime/ports.h"
#include "foundation/config/config.h"
#include "foundation/log/logger.h"
#include "model/capability/capability.h"
#include "tools/context.h"
#include "tools/registry.h"
#include "tools/sessiontools/sessiontools.h"

namespace oru::ports {

namespace st = foundation::standard;

// Whether code mode is on for a directory (an empty one reads as the service's own workspace).
using CodeModeFunc = std::function<bool(std::string_view dir)>;

// True for "Outline", "run_code", "CodeGraph" and "SearchSymbols".
bool IsCodeTool(std::string_view name);

class CapabilityAdapter : public agent::runtime::CapabilityManager,
                          public agent::runtime::SkillRevisionSource {
 public:
  static base::Result<std::shared_ptr<CapabilityAdapter>> New(
      std::shared_ptr<model::capability::Manager> mgr, CodeModeFunc code_tool_allowed = nullptr);

  base::Result<st::CycleSnapshot> CreateCycleSnapshot(const base::Context& ctx,
                                                      const st::TurnSnapshot& turn,
                                                      const st::CycleID& cycle,
                                                      const st::ModelRef& model) override;
  st::CycleSnapshot WithoutUnavailableTools(st::CycleSnapshot snapshot) const;
  uint64_t SkillRevision() override;

 private:
  CapabilityAdapter(std::shared_ptr<model::capability::Manager> mgr, CodeModeFunc allowed)
      : mgr_(std::move(mgr)), code_tool_allowed_(std::move(allowed)) {}

  std::shared_ptr<model::capability::Manager> mgr_;
  CodeModeFunc code_tool_allowed_;
};

// The MCP manager's tool lookup; for a workspace-scoped server it finds or starts the
// instance of that directory. Null when no server offers the name.
class MCPToolSource {
 public:
  virtual ~MCPToolSource() = default;
  virtual std::shared_ptr<st::Tool> AdapterFor(std::string_view dir, std::string_view name) = 0;
};

class ToolResolver : public agent::runtime::ToolResolver {
 public:
  struct Options {
    std::shared_ptr<tools::Registry> tools;
    std::shared_ptr<MCPToolSource> mcp;  // may be null
    tools::ToolContext base;             // what every global tool was built with
    CodeModeFunc code_enabled;           // may be empty
    std::map<std::string, foundation::config::ToolPolicyOverride> overrides;
    std::shared_ptr<tools::sessiontools::Registry> session_tools;  // may be null
    std::shared_ptr<foundation::log::Logger> logger;               // may be null
  };

  static base::Result<std::shared_ptr<ToolResolver>> New(Options options);

  std::shared_ptr<st::Tool> Resolve(std::string_view name,
                                    const st::CycleSnapshot& snapshot) override;
  foundation::config::ToolPolicyOverride OverrideFor(std::string_view name) const;

 private:
  explicit ToolResolver(Options options) : o_(std::move(options)) {}
  std::shared_ptr<st::Tool> withOverride(std::string_view name,
                                         std::shared_ptr<st::Tool> tool) const;
  std::shared_ptr<st::Tool> bindToScope(std::shared_ptr<st::Tool> tool,
                                        const st::CycleSnapshot& snapshot) const;

  Options o_;
};

}  // namespace oru::ports
