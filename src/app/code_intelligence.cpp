// Code intelligence: the shared syntax engine, the code mode of the launch workspace with its
// code-graph factory, and the code-mode service that serves the other workspaces.
#include "app/internal/assembly.h"
#include "base/ascii.h"

namespace oru::app {

namespace cg = platform::codegraph;

void Assembly::makeCodeMode() {
  syntax = platform::syntax::tsengine::Default();
  code_mode = std::make_shared<codemode::Mode>(ctx, logger(), foundation.WorkspaceDir);
}

void Assembly::startCodeMode() {
  codemode::Mode::Hooks hooks;
  hooks.graph_factory = codemode::LaunchGraphFactory(*code_mode, storage.DataDir,
                                                      foundation.WorkspaceDir, syntax, logger());
  hooks.graph_for_scope = [ref = launched_app](std::string_view dir) -> codemode::Runner {
    std::shared_ptr<App> app;
    {
      std::lock_guard lock(ref->mu);
      app = ref->app.lock();
    }
    if (!app || base::ascii::TrimSpace(dir).empty()) return nullptr;
    auto ws = app->WorkspaceByPath(dir);
    if (!ws) return nullptr;
    return app->codeGraphRunner(ws->id, ws->path);
  };
  hooks.graph_reader = [](const codemode::Runner& runner) -> std::shared_ptr<cg::Querier> {
    return cg::ReaderOf(runner);
  };
  code_mode->SetHooks(std::move(hooks));
  code_mode->Start();
  logger().Info("code surface registered", log::Bool("git_workspace", base.code_enabled),
                log::String("workspace", foundation.WorkspaceDir));
}

void Assembly::codeModeService(const std::shared_ptr<App>& made) {
  {
    std::lock_guard lock(launched_app->mu);
    launched_app->app = made;
  }
  App& app = *made;
  app.SyntaxEngine = syntax;
  app.CodeMode = code_mode;
  app.CodeGraph = code_mode->GraphRunner();
  codemode::Service::Deps d;
  App* a = &app;
  d.workspace_by_path = [a](std::string_view dir) { return a->WorkspaceByPath(dir); };
  d.workspace_for = [a](int64_t id) { return a->WorkspaceFor(id); };
  d.workspace_dir = foundation.WorkspaceDir;
  d.oru_home = storage.DataDir;
  d.syntax_engine = syntax;
  d.logger = logger();
  d.run_ctx = ctx;
  d.launch_graph = [mode = code_mode] {
    mode->Start();
    return mode->GraphRunner();
  };
  app.CodeModeSvc = std::make_shared<codemode::Service>(std::move(d));
}

codemode::Service& App::codeModeSvc() {
  std::call_once(codeModeInit_, [this] {
    if (CodeModeSvc) return;
    codemode::Service::Deps d;
    d.workspace_by_path = [this](std::string_view dir) { return WorkspaceByPath(dir); };
    d.workspace_for = [this](int64_t id) { return WorkspaceFor(id); };
    d.workspace_dir = WorkspaceDir;
    d.oru_home = OruHome;
    d.syntax_engine = SyntaxEngine;
    d.logger = Logger;
    d.launch_graph = [this]() -> codemode::Runner {
      if (!CodeMode) return CodeGraph;
      CodeMode->Start();
      return CodeMode->GraphRunner();
    };
    CodeModeSvc = std::make_shared<codemode::Service>(std::move(d));
  });
  return *CodeModeSvc;
}

bool App::CodeModeEnabledFor(std::string_view dir) {
  return codeModeSvc().CodeModeEnabledFor(dir);
}

st::CodeGraphStatus App::CodeGraphStatus() { return codeModeSvc().CodeGraphStatus(); }

st::CodeGraphStatus App::CodeGraphStatusFor(int64_t workspace_id) {
  return codeModeSvc().CodeGraphStatusFor(workspace_id);
}

void App::CloseCodeGraph(int64_t workspace_id) { codeModeSvc().CloseCodeGraph(workspace_id); }

void App::CloseAllCodeGraphs() {
  if (CodeModeSvc) CodeModeSvc->CloseAllCodeGraphs();
}

std::shared_ptr<cg::Runner> App::codeGraphRunner(int64_t workspace_id, std::string_view dir) {
  return codeModeSvc().GraphRunner(workspace_id, dir);
}

}  // namespace oru::app
