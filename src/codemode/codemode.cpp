#include "codemode/codemode.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "foundation/fsstore/fsstore.h"
#include "platform/gitbranch/gitbranch.h"

namespace oru::codemode {

namespace fs = std::filesystem;

bool sameDir(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  fs::path abs_a = fs::absolute(fs::path(a), ec);
  if (ec) return false;
  fs::path abs_b = fs::absolute(fs::path(b), ec);
  if (ec) return false;
  return foundation::fsstore::ResolveExisting(abs_a.string()) ==
         foundation::fsstore::ResolveExisting(abs_b.string());
}

bool CodeModeEnabledFor(std::string_view dir, std::string_view workspace_dir) {
  std::string_view d = base::ascii::TrimSpace(dir);
  if (d.empty()) d = base::ascii::TrimSpace(workspace_dir);
  return !d.empty() && platform::gitbranch::IsRepository(std::string(d));
}

base::Result<OpenedGraph> OpenGraph(std::string_view home, std::string_view dir,
                                    std::shared_ptr<platform::syntax::Engine> engine,
                                    lg::BaseLogger logger) {
  const std::string path = cg::DatabasePath(home, dir);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Error::New(ec.message()).Wrap("create code graph directory");
  if (::chmod(folder.c_str(), 0700) != 0) {
    return base::Error::New(std::strerror(errno)).Wrap("create code graph directory");
  }
  auto opened = store::database::Database::Open("", path, logger);
  if (!opened) return opened.error().Wrap("open code graph database");
  GraphDatabase database = std::move(*opened);
  cg::Config cfg;
  cfg.root = std::string(dir);
  cfg.index_on_start = true;
  cfg.watch = true;
  cfg.commit = [root = std::string(dir)] { return platform::gitbranch::HeadCommit(root); };
  cfg.logger = logger;
  auto runner = cg::NewRunner(database, std::move(engine), std::move(cfg));
  if (!runner) {
    (void)database->Close();
    return runner.error();
  }
  return OpenedGraph{std::move(*runner), std::move(database)};
}

st::CodeGraphStatus StatusOf(const Runner& runner) {
  if (!runner) return {};
  cg::Status s = runner->Status();
  return {s.enabled, s.scanning, s.progress_phase, s.progress_done, s.progress_total};
}

std::function<base::Result<Runner>()> LaunchGraphFactory(
    Mode& mode, std::string home, std::string dir,
    std::shared_ptr<platform::syntax::Engine> engine, lg::BaseLogger logger) {
  return [&mode, home = std::move(home), dir = std::move(dir), engine = std::move(engine),
          logger = std::move(logger)]() -> base::Result<Runner> {
    if (!platform::gitbranch::IsRepository(dir)) return Runner();
    auto opened = ORU_TRY(OpenGraph(home, dir, engine, logger));
    mode.SetGraphDatabase(opened.database);
    return opened.runner;
  };
}

// ---- Mode ----

Mode::Mode(base::Context ctx, lg::BaseLogger logger, std::string launch_dir)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), launch_dir_(std::move(launch_dir)) {}

Mode::~Mode() = default;

void Mode::SetHooks(Hooks hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

void Mode::startLocked() {
  if (graph_ || !hooks_.graph_factory) return;
  auto made = hooks_.graph_factory();
  if (!made) {
    logger_.Warn("code graph not started", lg::String("error", made.error().Message()));
    return;
  }
  graph_ = std::move(*made);
  if (graph_) graph_->Start(ctx_);
}

void Mode::Start() {
  std::unique_lock lock(mu_);
  startLocked();
}

bool Mode::IsLaunchWorkspace(std::string_view dir) const {
  if (dir.empty()) return true;
  std::shared_lock lock(mu_);
  return sameDir(dir, launch_dir_);
}

Runner Mode::GraphRunner() const {
  std::shared_lock lock(mu_);
  return graph_;
}

void Mode::SetGraphDatabase(GraphDatabase db) {
  if (!db) return;
  std::lock_guard lock(db_mu_);
  graph_db_ = std::move(db);
}

void Mode::CloseGraphDatabase() {
  Runner runner;
  GraphDatabase db;
  {
    std::unique_lock lock(mu_);
    std::lock_guard db_lock(db_mu_);
    runner = std::move(graph_);
    db = std::move(graph_db_);
    graph_.reset();
    graph_db_.reset();
  }
  if (runner) runner->Stop();
  if (db) (void)db->Close();
}

std::shared_ptr<cg::Querier> Mode::GraphQuerier(std::string_view dir) {
  std::function<std::shared_ptr<cg::Querier>(const Runner&)> reader;
  {
    std::shared_lock lock(mu_);
    reader = hooks_.graph_reader;
  }
  if (!reader) return nullptr;
  Runner runner = ScopeRunner(dir);
  return runner ? reader(runner) : nullptr;
}

Runner Mode::ScopeRunner(std::string_view dir) {
  std::function<Runner(std::string_view)> for_scope;
  Runner graph;
  std::string launch;
  {
    std::shared_lock lock(mu_);
    for_scope = hooks_.graph_for_scope;
    graph = graph_;
    launch = launch_dir_;
  }
  if (dir.empty() || sameDir(dir, launch)) {
    if (graph) return graph;
    Start();
    return GraphRunner();
  }
  return for_scope ? for_scope(dir) : nullptr;
}

// ---- Service ----

Service::Service(Deps deps) : deps_(std::move(deps)) {}

Service::~Service() = default;

bool Service::CodeModeEnabledFor(std::string_view dir) const {
  return codemode::CodeModeEnabledFor(dir, deps_.workspace_dir);
}

Runner Service::GraphRunner(int64_t workspace_id, std::string_view dir) {
  if (!deps_.syntax_engine || deps_.logger.Empty() || !CodeModeEnabledFor(dir)) return nullptr;
  std::lock_guard lock(graphs_mu_);
  if (auto it = graphs_.find(workspace_id); it != graphs_.end()) return it->second;
  auto opened = OpenGraph(deps_.oru_home, dir, deps_.syntax_engine, deps_.logger);
  if (!opened) return nullptr;
  graphs_[workspace_id] = opened->runner;
  closers_[workspace_id] = [db = opened->database] { (void)db->Close(); };
  opened->runner->Start(deps_.run_ctx ? *deps_.run_ctx : base::Context::Background());
  return opened->runner;
}

st::CodeGraphStatus Service::CodeGraphStatus() const {
  return StatusOf(deps_.launch_graph ? deps_.launch_graph() : nullptr);
}

st::CodeGraphStatus Service::CodeGraphStatusFor(int64_t workspace_id) {
  if (deps_.workspace_by_path) {
    auto launch = deps_.workspace_by_path(deps_.workspace_dir);
    if (launch && launch->id == workspace_id) return CodeGraphStatus();
  }
  if (!deps_.workspace_for) return {};
  auto ws = deps_.workspace_for(workspace_id);
  if (!ws) return {};
  std::string_view path = base::ascii::TrimSpace(ws->path);
  if (path.empty()) return {};
  return StatusOf(GraphRunner(workspace_id, path));
}

void Service::CloseCodeGraph(int64_t workspace_id) {
  Runner runner;
  std::function<void()> closer;
  {
    std::lock_guard lock(graphs_mu_);
    if (auto it = graphs_.find(workspace_id); it != graphs_.end()) {
      runner = std::move(it->second);
      graphs_.erase(it);
    }
    if (auto it = closers_.find(workspace_id); it != closers_.end()) {
      closer = std::move(it->second);
      closers_.erase(it);
    }
  }
  if (!runner) return;
  runner->Stop();
  if (closer) closer();
}

void Service::CloseAllCodeGraphs() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(graphs_mu_);
    for (const auto& [id, _] : graphs_) ids.push_back(id);
  }
  for (int64_t id : ids) CloseCodeGraph(id);
}

}  // namespace oru::codemode
