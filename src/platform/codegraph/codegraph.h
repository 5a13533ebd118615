// The code graph of one repository: an SQLite index of its source files' declarations, the
// names they mention, their imports and their syntax problems, kept current by a runner that
// indexes in the background and follows the files on inotify; a reader answers the CodeGraph
// tool's queries from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/log/base_logger.h"
#include "platform/codegraph/query.h"
#include "platform/syntax/syntax.h"
#include "store/database/sqlite.h"

namespace oru::platform::watch {
class Tree;
}

namespace oru::platform::codegraph {

namespace db = store::database;

// <home>/code/<sanitised base name>-<8 hex digits of the SHA-256 of the resolved folder>.db
std::string DatabasePath(std::string_view home, std::string_view dir);
// Removes the database at DatabasePath and its -wal and -shm files; a missing file is no error.
base::Result<void> RemoveDatabase(std::string_view home, std::string_view dir);

inline constexpr int64_t kDefaultMaxFiles = 50000;
inline constexpr int64_t kDefaultMaxSymbols = 5000;       // per file
inline constexpr int64_t kDefaultMaxReferences = 20000;  // per file
inline constexpr int64_t kMaxFileBytes = 1048576;
inline constexpr base::Duration kDefaultDebounce = std::chrono::milliseconds(250);
inline constexpr base::Duration kDefaultReconcileInterval = std::chrono::minutes(10);
inline constexpr size_t kMaxSyntaxProblems = 100;

// Zero means the default.
struct Limits {
  int64_t files = 0;
  int64_t symbols = 0;
  int64_t references = 0;
  Limits WithDefaults() const;
};

struct Config {
  std::string root;
  Limits limits;
  bool index_on_start = false;
  bool watch = false;
  base::Duration debounce{0};            // quiet time before changed files are indexed
  base::Duration reconcile_interval{0};  // full rescans, for what the watcher missed
  std::function<std::string()> commit;   // the repository's current commit; may be empty
  foundation::log::BaseLogger logger;
};

// One file's first syntax problem.
struct SyntaxProblem {
  std::string path;
  int64_t line = 0;
  int64_t column = 0;
  std::string message;
  bool missing = false;
  int64_t more = 0;  // further problems in the same file
};

struct Status {
  bool enabled = false;
  std::string reason;  // why not enabled
  bool scanning = false;
  std::string progress_phase;
  int64_t progress_done = 0;
  int64_t progress_total = 0;
  int64_t files = 0;
  int64_t symbols = 0;
  int64_t references = 0;
  bool indexed = false;  // a full scan has completed
  std::string commit;
  std::string last_error;
  std::vector<SyntaxProblem> syntax_problems;  // sorted by path, at most kMaxSyntaxProblems
};

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the background indexing and watching under a child of ctx; nothing when disabled
  // or already running.
  void Start(const base::Context& ctx);
  // Cancels the background work and waits for it to end.
  void Stop();
  codegraph::Status Status() const;
  std::shared_ptr<db::Handle> Store() const { return db_; }
  const std::string& Repo() const { return repo_; }
  // Takes the watcher's pending changes into the index within budget; true when that finished
  // in time or there is no watcher.
  bool SyncPending(const base::Context& ctx, base::Duration budget);
  // A full scan now, on the caller's thread.
  base::Result<void> Sync(const base::Context& ctx);

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<db::Handle>,
                                                         std::shared_ptr<syntax::Engine>, Config);
  Runner() = default;
  void loop(const base::Context& ctx);

  Config cfg_;
  std::shared_ptr<db::Handle> db_;
  std::shared_ptr<syntax::Engine> engine_;
  std::string repo_;
  std::unique_ptr<Impl> impl_;

  std::mutex run_mu_;
  base::Canceler cancel_;
  std::thread thread_;
  std::shared_ptr<watch::Tree> tree_;
};

// Disabled, with a reason, when root is not in a git work tree or db is null; fails when the
// index schema cannot be prepared.
base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<db::Handle> db,
                                                std::shared_ptr<syntax::Engine> engine,
                                                Config cfg);

using StatusFunc = std::function<codegraph::Status()>;
using PendingSync = std::function<bool(const base::Context&, base::Duration)>;

struct ReaderOptions {
  PendingSync pending_sync;
};
inline ReaderOptions WithPendingSync(PendingSync sync) { return {std::move(sync)}; }

inline constexpr int64_t kDefaultQueryLimit = 40;
inline constexpr base::Duration kQuerySyncBudget = std::chrono::milliseconds(400);

class Reader : public Querier {
 public:
  Reader(std::shared_ptr<db::Handle> store, std::string repo, StatusFunc status,
         ReaderOptions options);
  base::Result<std::string> Query(const base::Context& ctx, const codegraph::Query& q) override;
  // How many other files depend on the file's declarations through at most depth hops (below 1
  // means 2, at most 5); false when the file has no declarations or there is no store.
  base::Result<std::pair<int64_t, bool>> ImpactFileCount(const base::Context& ctx,
                                                         std::string_view path, int depth);

 private:
  std::shared_ptr<db::Handle> store_;
  std::string repo_;
  StatusFunc status_;
  ReaderOptions options_;
};

std::shared_ptr<Reader> NewReader(std::shared_ptr<db::Handle> store, std::string repo,
                                  StatusFunc status, ReaderOptions options = {});
// A reader over a runner's store, repository, status and pending changes.
std::shared_ptr<Reader> ReaderOf(const std::shared_ptr<Runner>& runner);

}  // namespace oru::platform::codegraph
