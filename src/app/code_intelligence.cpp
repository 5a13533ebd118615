// Code intelligence: the shared syntax engine, the code mode of the launch workspace with its
// code-graph factory, and the code-mode service that serves the other workspaces.
#include <filesystem>

#include "app/internal/assembly.h"
#include "base/ascii.h"

namespace oru::app {

namespace cg = platform::codegraph;
namespace fs = std::filesystem;

namespace {

namespace diag = tools::diagnostics;

// Answers impact questions from a code graph, turning a file-system path into the
// repository-relative form with forward slashes that the reader is asked with.
class graphImpactReporter : public diag::ImpactReporter {
 public:
  graphImpactReporter(std::shared_ptr<cg::Reader> reader, std::string repo)
      : reader_(std::move(reader)), repo_(std::move(repo)) {}

  base::Result<diag::ImpactCount> ImpactFileCount(const base::Context& ctx,
                                                  std::string_view path) override {
    // With no reader or no repository root the answer is a default count, not an error, so a
    // missing graph does not fail the caller.
    if (!reader_ || repo_.empty()) return diag::ImpactCount{};
    fs::path p(path);
    // A relative path is taken against the repository root, not against the process's current
    // directory.
    if (p.is_relative()) p = fs::path(repo_) / p;
    // The work is purely lexical: the file need not exist and symlinks are not followed. With
    // repo_ "/w/p", the path "src/../lib.go" becomes "/w/p/src/../lib.go", then "/w/p/lib.go",
    // then "lib.go".
    const fs::path rel = p.lexically_normal().lexically_relative(repo_);
    const std::string r = rel.generic_string();
    // Paths outside the repository get the default count: "/w/q/x.go" against "/w/p" gives
    // "../q/x.go". Testing for "../" with its slash keeps a file called "..x" inside the root. An
    // empty result means the two paths could not be related at all.
    if (r.empty() || r == ".." || r.starts_with("../")) return diag::ImpactCount{};
    auto [count, known] = ORU_TRY(reader_->ImpactFileCount(ctx, r, 2));
    return diag::ImpactCount{count, known};
  }

 private:
  std::shared_ptr<cg::Reader> reader_;
  std::string repo_;
};

class graphCommandRunner : public diag::CommandRunner {
 public:
  explicit graphCommandRunner(codemode::Runner runner) : runner_(std::move(runner)) {}
  std::vector<diag::SyntaxProblem> Problems() override {
    std::vector<diag::SyntaxProblem> out;
    // The status is fetched anew on each call, so the list reflects the graph at that moment.
    for (const auto& p : runner_->Status().syntax_problems) {
      out.push_back({p.path, static_cast<int>(p.line), static_cast<int>(p.column), p.message,
                     p.missing, static_cast<int>(p.more)});
    }
    return out;
  }
  bool SyncPending(const base::Context& ctx, base::Duration budget) override {
    return runner_->SyncPending(ctx, budget);
  }

 private:
  codemode::Runner runner_;
};

}  // namespace

// The graph is looked up when the returned function is called, so the reporter fits the directory
// asked about. A null reporter means no graph or a disabled one. The captured shared pointer keeps
// the mode alive as long as the function.
diag::ImpactSource impactSource(std::shared_ptr<codemode::Mode> mode) {
  return [mode](std::string_view dir) -> std::shared_ptr<diag::ImpactReporter> {
    codemode::Runner runner = mode->ScopeRunner(dir);
    if (!runner || !runner->Status().enabled) return nullptr;
    return std::make_shared<graphImpactReporter>(cg::ReaderOf(runner), runner->Repo());
  };
}

// Looks the launch graph up at call time, because the runner can be absent when this source is
// made and is gone again once the App has closed.
diag::CommandRunnerSource commandRunnerSource(std::shared_ptr<codemode::Mode> mode) {
  return [mode]() -> std::shared_ptr<diag::CommandRunner> {
    codemode::Runner runner = mode->GraphRunner();
    return runner ? std::make_shared<graphCommandRunner>(std::move(runner)) : nullptr;
  };
}

// Must run before startCodeMode and codeModeService, which both use the objects made here.
void Assembly::makeCodeMode() {
  syntax = platform::syntax::tsengine::Default();
  code_mode = std::make_shared<codemode::Mode>(ctx, logger(), foundation.WorkspaceDir);
}

void Assembly::startCodeMode() {
  codemode::Mode::Hooks hooks;
  hooks.graph_factory = codemode::LaunchGraphFactory(*code_mode, storage.DataDir,
                                                      foundation.WorkspaceDir, syntax, logger());
  // The cell is read on each call, so an App stored after the hooks were set is still found. A
  // missing App, a blank directory and an unregistered workspace each give no graph.
  hooks.graph_for_scope = [app_cell = cell](std::string_view dir) -> codemode::Runner {
    std::shared_ptr<App> app = app_cell->Get();
    if (!app || base::ascii::TrimSpace(dir).empty()) return nullptr;
    auto ws = app->WorkspaceByPath(dir);
    if (!ws) return nullptr;
    return app->codeGraphRunner(ws->id, ws->path);
  };
  hooks.graph_reader = [](const codemode::Runner& runner) -> std::shared_ptr<cg::Querier> {
    return cg::ReaderOf(runner);
  };
  code_mode->SetHooks(std::move(hooks));
  // Starting comes after SetHooks so that the graph factory is in place by then.
  code_mode->Start();
  logger().Info("code surface registered", log::Bool("git_workspace", base.code_enabled),
                log::String("workspace", foundation.WorkspaceDir));
}

void Assembly::codeModeService(const std::shared_ptr<App>& made) {
  App& app = *made;
  app.SyntaxEngine = syntax;
  app.CodeMode = code_mode;
  app.CodeGraph = code_mode->GraphRunner();
  codemode::Service::Deps d;
  // The callbacks hold a plain pointer: the App owns the service through CodeModeSvc, and a shared
  // pointer back to it would form a cycle that keeps both alive.
  App* a = &app;
  d.workspace_by_path = [a](std::string_view dir) { return a->WorkspaceByPath(dir); };
  d.workspace_for = [a](int64_t id) { return a->WorkspaceFor(id); };
  d.workspace_dir = foundation.WorkspaceDir;
  d.oru_home = storage.DataDir;
  d.syntax_engine = syntax;
  d.logger = logger();
  d.run_ctx = ctx;
  // Start runs again on each request, after the call in startCodeMode, so it has to stay
  // repeatable.
  d.launch_graph = [mode = code_mode] {
    mode->Start();
    return mode->GraphRunner();
  };
  app.CodeModeSvc = std::make_shared<codemode::Service>(std::move(d));
}

codemode::Service& App::codeModeSvc() {
  // Keeps a service that codeModeService installed and otherwise builds one from the App's own
  // fields. Those fields are copied here, so they must be filled before the first call.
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
      // Without a mode object the runner held in the CodeGraph field, if there is one, serves as
      // the launch graph.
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
  // Tests the field instead of calling codeModeSvc(), so closing an App that used no code mode
  // does not build a service just to shut it down.
  if (CodeModeSvc) CodeModeSvc->CloseAllCodeGraphs();
}

std::shared_ptr<cg::Runner> App::codeGraphRunner(int64_t workspace_id, std::string_view dir) {
  return codeModeSvc().GraphRunner(workspace_id, dir);
}

}  // namespace oru::app
