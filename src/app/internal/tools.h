// The table of built-in tools and the one operation that registers a tool.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/logger.h"
#include "store/session/manager.h"
#include "tools/code/graph/graph.h"
#include "tools/code/runcode/runcode.h"
#include "tools/context.h"
#include "tools/diagnostics/diagnostics.h"
#include "tools/file/read/syntax.h"
#include "tools/registry.h"

namespace oru::app {

namespace sd = foundation::standard;
namespace config = foundation::config;

// What the conditions and factories of the table may read of start-up.
struct toolState {
  std::shared_ptr<tools::SessionArtifactResolver> artifacts;
  std::shared_ptr<store::session::Manager> sessions;
  std::shared_ptr<tools::file::read::Engine> syntax;  // the one syntax engine; may be null
  foundation::log::BaseLogger logger;
  bool processes = false;       // the base context has a process service
  bool ask = false;             // the base context has an ask channel
  bool deliverables = false;    // the base context has a deliverables port
  bool todos = false;           // the base context has a to-do board
  bool goal = false;            // the base context has a goal port
  bool memory_enabled = false;  // memory.enabled at start-up
  // The notes the diagnostics decorators of edit, Write and bash add; each may be empty.
  std::shared_ptr<tools::diagnostics::Reporter> reporter;
  tools::diagnostics::ImpactSource impact;
  tools::diagnostics::CommandRunnerSource command_runner;
  // What the CodeGraph tool queries for a working folder.
  tools::code::graph::QuerierFor graph_querier;
  // How run_code's scripts reach the registry's tools.
  std::shared_ptr<tools::code::runcode::ToolCaller> scripts;
};

struct builtinTool {
  std::string name;
  std::function<bool(const toolState&)> condition;
  // Gets its own copy of the base context; null: nothing to register.
  std::function<std::shared_ptr<sd::Tool>(tools::ToolContext, const toolState&)> make;
};

inline bool always(const toolState&) { return true; }

// The rows in registration order.
const std::vector<builtinTool>& builtinTools();

// Wraps tool with its override from the tools.overrides map and registers it; "register tool
// %q: %w" on failure.
base::Result<void> registerConfiguredTool(
    tools::Registry& registry, std::shared_ptr<sd::Tool> tool,
    const std::map<std::string, config::ToolPolicyOverride>& overrides);

// Every row of table whose condition holds, in table order.
base::Result<void> registerBuiltinTools(
    tools::Registry& registry, const std::vector<builtinTool>& table,
    const tools::ToolContext& base, const toolState& state,
    const std::map<std::string, config::ToolPolicyOverride>& overrides);

}  // namespace oru::app
