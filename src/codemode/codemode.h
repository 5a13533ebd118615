// Code mode: the code tools and the code-graph status rest on a code graph of the workspace,
// which exists only inside a git repository. Mode owns the launch workspace's graph and hands
// the CodeGraph tool a query interface for any folder; Service keeps one graph per registered
// workspace and answers the user interfaces' status questions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/prompt_records.h"
#include "platform/codegraph/codegraph.h"
#include "platform/syntax/syntax.h"
#include "store/database/database.h"

namespace oru::codemode {

namespace cg = platform::codegraph;
namespace st = foundation::standard;
namespace lg = foundation::log;

using Runner = std::shared_ptr<cg::Runner>;
using GraphDatabase = std::shared_ptr<store::database::Database>;

// Both folders made absolute and resolved as far as they exist, compared byte for byte; false
// when either is empty.
bool sameDir(std::string_view a, std::string_view b);

// A code graph opened over its database file and ready to start.
struct OpenedGraph {
  Runner runner;
  GraphDatabase database;
};
// The graph of dir with its database at DatabasePath(home, dir): folder made 0700 ("create
// code graph directory: %w"), database opened ("open code graph database: %w"), runner made
// with index on start, watching and the repository's head commit (the database is closed
// again when that fails).
base::Result<OpenedGraph> OpenGraph(std::string_view home, std::string_view dir,
                                    std::shared_ptr<platform::syntax::Engine> engine,
                                    lg::BaseLogger logger);

st::CodeGraphStatus StatusOf(const Runner& runner);

class Mode;
// The application's factory of the launch graph: none outside a git work tree, otherwise
// OpenGraph, with the database recorded in mode.
std::function<base::Result<Runner>()> LaunchGraphFactory(
    Mode& mode, std::string home, std::string dir,
    std::shared_ptr<platform::syntax::Engine> engine, lg::BaseLogger logger);

class Mode {
 public:
  struct Hooks {
    // The launch workspace's runner; none and no error outside a git repository.
    std::function<base::Result<Runner>()> graph_factory;
    // The runner of another folder, or none.
    std::function<Runner(std::string_view dir)> graph_for_scope;
    // A query reader over a runner.
    std::function<std::shared_ptr<cg::Querier>(const Runner&)> graph_reader;
  };

  Mode(base::Context ctx, lg::BaseLogger logger, std::string launch_dir);
  ~Mode();

  void SetHooks(Hooks hooks);
  // Makes and starts the launch runner unless there is one.
  void Start();
  bool IsLaunchWorkspace(std::string_view dir) const;
  Runner GraphRunner() const;
  void SetGraphDatabase(GraphDatabase db);
  // Stops the launch runner and closes its database; a later Start may make a new graph.
  void CloseGraphDatabase();
  // What the CodeGraph tool queries for dir (empty: the launch folder); none without a graph.
  std::shared_ptr<cg::Querier> GraphQuerier(std::string_view dir);
  // The runner that serves dir: for an empty folder or the launch folder the launch graph
  // (made when there is none yet), otherwise the scope callback's.
  Runner ScopeRunner(std::string_view dir);

 private:
  void startLocked();

  mutable std::shared_mutex mu_;
  base::Context ctx_;
  lg::BaseLogger logger_;
  std::string launch_dir_;
  Hooks hooks_;
  Runner graph_;
  // Its own lock: the factory records the database while Start holds mu_.
  std::mutex db_mu_;
  GraphDatabase graph_db_;
};

class Service {
 public:
  struct Deps {
    std::function<base::Result<st::Workspace>(std::string_view dir)> workspace_by_path;
    std::function<base::Result<st::Workspace>(int64_t id)> workspace_for;
    std::string workspace_dir;
    std::string oru_home;
    std::shared_ptr<platform::syntax::Engine> syntax_engine;
    lg::BaseLogger logger;
    std::optional<base::Context> run_ctx;  // the background context when absent
    std::function<Runner()> launch_graph;  // required
  };

  explicit Service(Deps deps);
  ~Service();

  bool CodeModeEnabledFor(std::string_view dir) const;
  // The workspace's runner, made and started on first use; none when code mode is off there or
  // the graph cannot be opened.
  Runner GraphRunner(int64_t workspace_id, std::string_view dir);
  st::CodeGraphStatus CodeGraphStatus() const;
  st::CodeGraphStatus CodeGraphStatusFor(int64_t workspace_id);
  void CloseCodeGraph(int64_t workspace_id);
  void CloseAllCodeGraphs();

 private:
  Deps deps_;
  std::mutex graphs_mu_;
  std::map<int64_t, Runner> graphs_;
  std::map<int64_t, std::function<void()>> closers_;
};

// Whether dir (empty: workspace_dir) lies inside a git repository.
bool CodeModeEnabledFor(std::string_view dir, std::string_view workspace_dir);

}  // namespace oru::codemode
