// The built-in tools: one ordered table, a row per tool, each built from a copy of the base
// tool context and registered with its configured policy override.
#include <fmt/format.h>

#include "app/internal/assembly.h"
#include "app/internal/bindings.h"
#include "app/internal/tools.h"
#include "foundation/orupath/path.h"
#include "tools/artifact/read/read.h"
#include "tools/artifact/write/write.h"
#include "tools/ask/ask.h"
#include "tools/bash/tool.h"
#include "tools/code/graph/graph.h"
#include "tools/code/history/history.h"
#include "tools/code/outline/outline.h"
#include "tools/code/runcode/runcode.h"
#include "tools/code/symbols/symbols.h"
#include "tools/diagnostics/diagnostics.h"
#include "tools/editfile/editfile.h"
#include "tools/file/read/read.h"
#include "tools/file/write/write.h"
#include "tools/fixfile/fixfile.h"
#include "tools/git/changes/changes.h"
#include "tools/goal/read/read.h"
#include "tools/goal/update/update.h"
#include "tools/job/kill/kill.h"
#include "tools/job/output/output.h"
#include "tools/present/files/files.h"
#include "tools/search/glob/glob.h"
#include "tools/search/grep/grep.h"
#include "tools/search/toolsearch/toolsearch.h"
#include "tools/todo/read/read.h"
#include "tools/todo/write/write.h"
#include "tools/toolpolicy/toolpolicy.h"

namespace oru::app {

// Applies the configured override to a tool and registers the wrapped result. If the registry
// refuses it, the error comes back with the tool's name in front, as in: register tool "A":
// followed by the registry's own text.
base::Result<void> registerConfiguredTool(
    tools::Registry& registry, std::shared_ptr<sd::Tool> tool,
    const std::map<std::string, config::ToolPolicyOverride>& overrides) {
  // Copied now, because the tool is moved into the wrapper below and its name is still needed for
  // the error.
  const std::string name = tool->Definition().name;
  // The lookup goes from tool to override, so an override for a name that no tool has is simply
  // not found and causes no error. A tool without an entry gets an empty override.
  auto it = overrides.find(name);
  auto wrapped = tools::toolpolicy::Apply(
      std::move(tool), it == overrides.end() ? config::ToolPolicyOverride{} : it->second);
  if (auto r = registry.Register(std::move(wrapped)); !r) {
    return base::Errorf("register tool {}: {}", base::Quote(name), r.error());
  }
  return base::Ok();
}

// Both paths hang off the App's OruHome, so they follow it wherever it points: "/home/u/.oru"
// gives "/home/u/.oru/config.yaml" and "/home/u/.oru/custom".
st::ConfigPaths configurationPaths(const App& app) {
  st::ConfigPaths p;
  p.config_file = foundation::orupath::Join(app.OruHome, "config.yaml");
  p.custom_model_dir = foundation::orupath::Join(app.OruHome, "custom");
  return p;
}

namespace {

using Made = std::shared_ptr<sd::Tool>;

// Write and edit as the registry holds them: syntax note, then code-graph impact.
Made withFileNotes(Made tool, const tools::ToolContext& t, const toolState& s) {
  return tools::diagnostics::WrapFileTool(std::move(tool), s.reporter, s.impact, t.work_dir,
                                          s.logger);
}

// These conditions each read one flag of the state. The flags are set in
// Assembly::registerBuiltinTools from whether the base context has the matching port, so a tool is
// not offered without the service behind it.
bool withProcesses(const toolState& s) { return s.processes; }
bool withDeliverables(const toolState& s) { return s.deliverables; }
bool withTodos(const toolState& s) { return s.todos; }
bool withGoal(const toolState& s) { return s.goal; }

}  // namespace

const std::vector<builtinTool>& builtinTools() {
  // Built once, on the first call, and shared by reference afterwards. Row order is registration
  // order. A row is a name, a condition on the state and a factory; a factory may return null to
  // leave its tool out.
  static const std::vector<builtinTool> table = {
      // After the background processes, so these see them.
      {"edit", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // The context is copied into the tool, not moved, because withFileNotes still reads the
         // working folder from it in the same call.
         return withFileNotes(tools::editfile::New(t), t, s);
       }},
      {"fix", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::fixfile::New(std::move(t), s.syntax);
       }},
      {"bash", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         auto shell = tools::bash::NewTool(t);
         // The wrapper is put just around a shell that exists; a null one is passed on, and the
         // row is skipped.
         return shell ? tools::diagnostics::WrapShellTool(std::move(shell), s.command_runner,
                                                          s.logger)
                      : nullptr;
       }},
      // The main list, each with the then complete base context.
      {"Read", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::file::read::New(std::move(t), s.syntax);
       }},
      {"Glob", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // Taken out before the context is moved. Reading work_dir inside the call below could see
         // a moved-from string, since the order in which arguments are evaluated is not fixed.
         std::string root = t.work_dir;
         return tools::search::glob::New(std::move(t), s.artifacts, std::move(root));
       }},
      {"Grep", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // Copied ahead of the move for the same reason as in Glob.
         std::string root = t.work_dir;
         return tools::search::grep::New(std::move(t), s.artifacts, std::move(root));
       }},
      {"Changes", always,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::git::changes::New(std::move(t));
       }},
      {"ReadArtifact", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::artifact::read::New(std::move(t), s.artifacts);
       }},
      {"WriteArtifact", always,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::artifact::write::New(std::move(t));
       }},
      {"CodeHistory", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // Without a session store there is no history to read, so the row yields null and the
         // tool is not registered.
         return s.sessions ? tools::code::history::NewOverSessions(std::move(t), s.sessions)
                           : nullptr;
       }},
      {"BashOutput", withProcesses,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::job::output::NewTool(t);
       }},
      {"KillBash", withProcesses,
       [](tools::ToolContext t, const toolState&) -> Made { return tools::job::kill::NewTool(t); }},
      {"AskUserQuestion", [](const toolState& s) { return s.ask; },
       [](tools::ToolContext t, const toolState&) -> Made { return tools::ask::NewTool(t); }},
      {"TodoRead", withTodos,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::todo::read::New(std::move(t));
       }},
      {"TodoWrite", withTodos,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::todo::write::New(std::move(t));
       }},
      {"ReadGoal", withGoal,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::goal::read::New(std::move(t));
       }},
      {"UpdateGoal", withGoal,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::goal::update::New(std::move(t));
       }},
      {"PresentFiles", withDeliverables,
       [](tools::ToolContext t, const toolState&) -> Made {
         return tools::present::files::New(std::move(t));
       }},
      {"Write", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // Copied, not moved, as for edit: the wrapper needs the working folder as well.
         return withFileNotes(tools::file::write::New(t), t, s);
       }},
      // The code tools, over the same syntax engine.
      {"Outline", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::code::outline::New(std::move(t), s.syntax);
       }},
      {"SearchSymbols", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::code::symbols::New(std::move(t), s.syntax);
       }},
      {"CodeGraph", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         return tools::code::graph::New(std::move(t), s.graph_querier);
       }},
      // Outside code mode the runtime's ports withhold it from the session.
      {"run_code", always,
       [](tools::ToolContext t, const toolState& s) -> Made {
         // Null when no script caller was set in the state, which leaves the tool out.
         return s.scripts ? tools::code::runcode::NewTool(t, s.scripts) : nullptr;
       }},
  };
  return table;
}

// Walks the table in order and stops at the first refusal. Tools registered before that stay in
// the registry; nothing is rolled back here.
base::Result<void> registerBuiltinTools(
    tools::Registry& registry, const std::vector<builtinTool>& table,
    const tools::ToolContext& base, const toolState& state,
    const std::map<std::string, config::ToolPolicyOverride>& overrides) {
  for (const auto& row : table) {
    // Checked before the factory runs, so a tool whose feature is off is not even built.
    if (!row.condition(state)) continue;
    auto tool = row.make(base, state);
    // A null tool is a quiet skip, not an error: its factory found a dependency missing.
    if (!tool) continue;
    ORU_TRY(registerConfiguredTool(registry, std::move(tool), overrides));
  }
  return base::Ok();
}

// Fills the state from parts assembled earlier, registers the table, then adds ToolSearch. The
// storage, the syntax engine, the code mode and the ports in the base context must be in place
// before this runs, because the conditions and factories read them here once.
base::Result<void> Assembly::registerBuiltinTools() {
  toolState state;
  state.artifacts = storage.Artifacts;
  state.sessions = storage.Sessions;
  state.syntax = syntax;
  // Captures its own copy of code_mode instead of this, so the function does not depend on the
  // Assembly object when a tool calls it later.
  state.graph_querier = [mode = code_mode](std::string_view dir) { return mode->GraphQuerier(dir); };
  state.reporter = tools::diagnostics::NewSyntaxReporter(syntax);
  state.impact = impactSource(code_mode);
  state.command_runner = commandRunnerSource(code_mode);
  state.logger = logger();
  // A missing port switches off the rows that need it: with base.processes null, BashOutput and
  // KillBash are not registered.
  state.processes = base.processes != nullptr;
  state.ask = base.ask != nullptr;
  state.deliverables = base.deliverables != nullptr;
  state.todos = base.todos != nullptr;
  state.goal = base.goal != nullptr;
  state.memory_enabled = memory_enabled->load();
  // Kept as a member and also handed to the script caller, so both refer to the same port. It must
  // exist before the next line uses it.
  nested_calls = std::make_shared<nestedCallPort>();
  // Built before the table is registered, because the run_code row leaves its tool out when
  // scripts is null. The registry is still without the built-in tools at this point; the caller is
  // given the registry itself, not a list of its tools.
  state.scripts = ORU_TRY(tools::code::runcode::RegistryCaller::New(tools, nested_calls));
  // The app:: prefix is needed: inside this method the plain name finds the member function and
  // hides the free one.
  ORU_TRY(app::registerBuiltinTools(*tools, builtinTools(), base, state, cfg().tools.overrides));
  deferred = tools::deferred::NewStore(tools, nullptr);
  // ToolSearch is no row of the table because it works on the deferred store, which is made just
  // above over the same registry. It takes the same path as the others, so a configured override
  // applies to it too.
  return registerConfiguredTool(
      *tools, std::make_shared<tools::toolsearch::Tool>(tools::toolsearch::StoreSource(deferred)),
      cfg().tools.overrides);
}

}  // namespace oru::app
