// The database of a data folder: one SQLite file opened with fixed connection settings, a pool
// of at most four connections, and transactions that take the write lock when they begin.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/log/base_logger.h"
#include "store/database/retention.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

// The connection pragmas, applied in this order to every new connection unless the DSN names
// the pragma already.
inline constexpr std::string_view kConnectionPragmas[] = {
    "busy_timeout(15000)",  "page_size(4096)",
    "auto_vacuum(2)",       "journal_mode(WAL)",
    "synchronous(NORMAL)",  "foreign_keys(1)",
    "temp_store(2)",        "cache_size(-64000)",
    "mmap_size(268435456)", "journal_size_limit(67108864)",
    "secure_delete(0)",
};

// "record not found": the not-found error of the database layer, tested by identity.
const base::Error& ErrRecordNotFound();

// The current time in UTC: the clock of every time stamp this package writes.
base::TimePoint nowUTC();

// The DSN completed with the connection pragmas and "_txlock=immediate" that it does not set.
std::string sqliteDSNWithPragmas(std::string_view dsn);

// A connection taken out of the pool for one caller; back into the pool when destroyed.
class PooledConn;

class Database : public Handle {
 public:
  // Opens the database named by dsn. An empty driver or "sqlite" (any case) selects SQLite; an
  // empty logger means the process's default logger.
  static base::Result<std::unique_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                                      foundation::log::BaseLogger logger = {});
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes every connection; later calls do nothing. In-flight operations finish first on their
  // connection, which is then closed.
  base::Result<void> Close();

  // The handle every repository keeps.
  Handle& DB() { return *this; }
  const foundation::log::BaseLogger& Logger() const { return logger_; }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                ArgList args = {}) override;
  base::Result<void> Query(const base::Context& ctx, std::string_view sql, ArgList args,
                           const RowFunc& each) override;
  // Begins with the DSN's transaction mode (immediate unless the DSN says otherwise).
  base::Result<void> Transaction(const base::Context& ctx, const TxFunc& fn) override;

  // On a connection of the pool with memory mapping off and a small page cache, given back
  // its usual settings afterwards: a read through a mapped file would leave every page it
  // touched resident in this process.
  base::Result<void> Scan(const base::Context& ctx, const TxFunc& fn) override;

  // One connection of the pool for the caller alone, as a handle of its own.
  base::Result<std::unique_ptr<PooledConn>> AcquireConn(const base::Context& ctx);

  // Runs job on a thread of this database once its writers have paused for a moment, so that
  // a writer never waits for it; FinishJobs and Close run what is waiting at once. A job handed
  // over after Close is dropped.
  void RunSoon(const Job& job) override;
  // Returns once every job handed over so far has run.
  void FinishJobs();

  // The data-folder lock, logged through this database's logger (datadir_lock.h).
  using ReleaseFunc = std::function<base::Result<void>()>;
  base::Result<ReleaseFunc> LockDataDir(std::string_view data_dir);
  // Retention (retention.h). The caller holds the data-folder lock: no other process uses the
  // database meanwhile.
  PruneResult Prune(const base::Context& ctx, const RetentionPolicy& policy);
  // While the lock is held, this process starts no checkpoint of its own (a full vacuum needs
  // the log to itself).
  std::unique_lock<std::mutex> PauseCheckpoints();

  struct Pool;

 private:
  Database(std::shared_ptr<Pool> pool, foundation::log::BaseLogger logger);
  friend class PooledConn;

  std::shared_ptr<Pool> pool_;
  foundation::log::BaseLogger logger_;
  std::jthread checkpointer_;  // joined by Close
  struct Jobs;
  std::unique_ptr<Jobs> jobs_;
  std::jthread jobs_thread_;  // started by the first job, joined by Close
};

// Close of a possibly absent database.
base::Result<void> Close(Database* db);

class PooledConn : public Handle {
 public:
  PooledConn(std::shared_ptr<Database::Pool> pool, std::unique_ptr<database::Conn> conn);
  ~PooledConn() override;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                ArgList args = {}) override;
  base::Result<void> Query(const base::Context& ctx, std::string_view sql, ArgList args,
                           const RowFunc& each) override;
  base::Result<void> Transaction(const base::Context& ctx, const TxFunc& fn) override;
  // Closes the connection instead of giving it back to the pool.
  void Discard();

 private:
  std::shared_ptr<Database::Pool> pool_;
  std::unique_ptr<database::Conn> conn_;
};

namespace internal {
// The parts of a DSN that the connection needs: what to open, the pragma statements in order,
// the BEGIN statement.
struct ConnectionSpec {
  std::string filename;  // a path or a "file:" URI
  bool uri = false;
  std::vector<std::string> pragmas;  // "busy_timeout(15000)" ...
  std::string begin = "BEGIN IMMEDIATE";
};
base::Result<ConnectionSpec> parseDSN(std::string_view completed_dsn);
}  // namespace internal

}  // namespace oru::store::database
