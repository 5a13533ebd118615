// The built-in tools: one ordered table, a row per tool, each built from a copy of the base
// tool context and registered with its configured policy override.
#include <fmt/format.h>

#include "app/internal/assembly.h"
#include "app/internal/tools.h"
#include "foundation/orupath/path.h"
#include "tools/artifact/read/read.h"
#include "tools/artifact/write/write.h"
#include "tools/search/toolsearch/toolsearch.h"
#include "tools/toolpolicy/toolpolicy.h"

namespace oru::app {

base::Result<void> registerConfiguredTool(
    tools::Registry& registry, std::shared_ptr<sd::Tool> tool,
    const std::map<std::string, config::ToolPolicyOverride>& overrides) {
  const std::string name = tool->Definition().name;
  auto it = overrides.find(name);
  auto wrapped = tools::toolpolicy::Apply(
      std::move(tool), it == overrides.end() ? config::ToolPolicyOverride{} : it->second);
  if (auto r = registry.Register(std::move(wrapped)); !r) {
    return base::Errorf("register tool {}: {}", base::Quote(name), r.error());
  }
  return base::Ok();
}

st::ConfigPaths configurationPaths(const App& app) {
  st::ConfigPaths p;
  p.config_file = foundation::orupath::Join(app.OruHome, "config.yaml");
  p.custom_model_dir = foundation::orupath::Join(app.OruHome, "custom");
  return p;
}

const std::vector<builtinTool>& builtinTools() {
  static const std::vector<builtinTool> table = {
      {"ReadArtifact", always,
       [](tools::ToolContext t, const toolState& s) -> std::shared_ptr<sd::Tool> {
         return tools::artifact::read::New(std::move(t), s.artifacts);
       }},
      {"WriteArtifact", always,
       [](tools::ToolContext t, const toolState&) -> std::shared_ptr<sd::Tool> {
         return tools::artifact::write::New(std::move(t));
       }},
  };
  return table;
}

base::Result<void> registerBuiltinTools(
    tools::Registry& registry, const std::vector<builtinTool>& table,
    const tools::ToolContext& base, const toolState& state,
    const std::map<std::string, config::ToolPolicyOverride>& overrides) {
  for (const auto& row : table) {
    if (!row.condition(state)) continue;
    auto tool = row.make(base, state);
    if (!tool) continue;
    ORU_TRY(registerConfiguredTool(registry, std::move(tool), overrides));
  }
  return base::Ok();
}

base::Result<void> Assembly::registerBuiltinTools() {
  toolState state;
  state.artifacts = storage.Artifacts;
  state.processes = base.processes != nullptr;
  state.ask = base.ask != nullptr;
  state.memory_enabled = memory_enabled->load();
  ORU_TRY(app::registerBuiltinTools(*tools, builtinTools(), base, state, cfg().tools.overrides));
  deferred = tools::deferred::NewStore(tools, nullptr);
  return registerConfiguredTool(
      *tools, std::make_shared<tools::toolsearch::Tool>(tools::toolsearch::StoreSource(deferred)),
      cfg().tools.overrides);
}

}  // namespace oru::app
