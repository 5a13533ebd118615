#include "store/database/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/thread.h"
#include "store/database/busy.h"

namespace oru::store::database {

namespace log = foundation::log;

namespace {

constexpr int kMaxOpenConns = 4;
// SQLite's default automatic checkpoint size, in log frames.
constexpr int kCheckpointFrames = 1000;
// The log size at which the committing connection checkpoints itself after all.
constexpr int kCheckpointFrameLimit = 4 * kCheckpointFrames;
constexpr int64_t kWALHealThreshold = 67108864;
// The page cache of a scanning connection.
constexpr int kScanCacheKiB = 4096;

// Query-string decoding of one parameter value ("+" is a blank, "%XX" a byte).
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A path made safe to stand in a "file:" URI.
std::string URIPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char* kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The transaction one connection is in; nested transactions are savepoints.
class Tx : public Handle {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                ArgList args) override {
    return conn_.Exec(ctx, sql, args);
  }
  base::Result<void> Query(const base::Context& ctx, std::string_view sql, ArgList args,
                           const RowFunc& each) override {
    return conn_.Query(ctx, sql, args, each);
  }
  base::Result<void> Transaction(const base::Context& ctx, const TxFunc& fn) override;

 private:
  Conn& conn_;
  int depth_ = 0;
};

base::Result<void> CallTxFunc(const Handle::TxFunc& fn, Handle& h) {
  try {
    return fn(h);
  } catch (const std::exception& e) {
    return base::Errorf("database: transaction aborted: {}", e.what());
  }
}

base::Result<void> Tx::Transaction(const base::Context& ctx, const TxFunc& fn) {
  std::string name = "oru_sp" + std::to_string(++depth_);
  auto done = [this] { --depth_; };
  if (auto r = conn_.Exec(ctx, "SAVEPOINT " + name, {}); !r) {
    done();
    return r.error();
  }
  auto r = CallTxFunc(fn, *this);
  if (!r) {
    (void)conn_.Exec(base::Context::Background(), "ROLLBACK TO " + name, {});
    (void)conn_.Exec(base::Context::Background(), "RELEASE " + name, {});
    done();
    return r.error();
  }
  auto rel = conn_.Exec(ctx, "RELEASE " + name, {});
  done();
  if (!rel) return rel.error();
  return base::Ok();
}

base::Result<void> RunTransaction(Conn& conn, const std::string& begin, const base::Context& ctx,
                                  const Handle::TxFunc& fn) {
  if (auto b = conn.Exec(ctx, begin, {}); !b) return b.error();
  Tx tx(conn);
  auto rollback = [&] { (void)conn.Exec(base::Context::Background(), "ROLLBACK", {}); };
  auto r = CallTxFunc(fn, tx);
  if (!r) {
    rollback();
    return r.error();
  }
  if (ctx.Done()) {
    rollback();
    return ctx.Err().value_or(base::ErrCanceled());
  }
  if (auto c = conn.Exec(base::Context::Background(), "COMMIT", {}); !c) {
    rollback();
    return c.error();
  }
  return base::Ok();
}

// Pragmas stored in the database file. Setting one takes the write lock even when the value
// is unchanged, so it is set only when the file holds another value.
bool IsFilePragma(std::string_view name) {
  return name == "page_size" || name == "auto_vacuum" || name == "journal_mode";
}

// The value a file pragma reads back as: auto_vacuum reads as a number, journal_mode in lower
// case.
std::string PragmaValue(std::string_view name, std::string_view value) {
  std::string v = base::ascii::Lower(value);
  if (name == "auto_vacuum") {
    if (v == "none") return "0";
    if (v == "full") return "1";
    if (v == "incremental") return "2";
  }
  return v;
}

base::Result<void> applyPragma(Conn& conn, const std::string& entry) {
  const base::Context bg = base::Context::Background();
  size_t open = entry.find('(');
  std::string name = base::ascii::Lower(entry.substr(0, open));
  if (open == std::string::npos || entry.back() != ')' || !IsFilePragma(name)) {
    auto r = conn.Exec(bg, "PRAGMA " + entry, {});
    if (!r) return r.error();
    return base::Ok();
  }
  std::string want = PragmaValue(name, entry.substr(open + 1, entry.size() - open - 2));
  // Processes that create the file together race for its first write lock; the loser is told
  // busy at once rather than after the busy timeout, and finds the value set when it retries.
  return WithBusyRetry(bg, 10, std::chrono::milliseconds(10), std::chrono::milliseconds(500),
                       [&]() -> base::Result<void> {
                         std::string have;
                         auto q = conn.Query(bg, "PRAGMA " + name, {},
                                             [&](const Row& row) -> base::Result<void> {
                                               have = base::ascii::Lower(row.Text(0));
                                               return base::Ok();
                                             });
                         if (!q) return q.error();
                         if (have == want) return base::Ok();
                         auto r = conn.Exec(bg, "PRAGMA " + entry, {});
                         if (!r) return r.error();
                         return base::Ok();
                       });
}

}  // namespace

base::TimePoint nowUTC() { return base::Now(); }

const base::Error& ErrRecordNotFound() {
  static const base::Error err = base::Error::Sentinel("record not found");
  return err;
}

std::string sqliteDSNWithPragmas(std::string_view dsn) {
  std::vector<std::string> params;
  for (std::string_view entry : kConnectionPragmas) {
    std::string_view name = entry.substr(0, entry.find('('));
    if (dsn.find("_pragma=" + std::string(name)) != std::string_view::npos) continue;
    params.push_back("_pragma=" + std::string(entry));
  }
  if (dsn.find("_txlock=") == std::string_view::npos) params.emplace_back("_txlock=immediate");
  if (params.empty()) return std::string(dsn);
  std::string out(dsn);
  out += dsn.find('?') == std::string_view::npos ? "?" : "&";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += "&";
    out += params[i];
  }
  return out;
}

namespace internal {

base::Result<ConnectionSpec> parseDSN(std::string_view dsn) {
  ConnectionSpec spec;
  std::string_view base_part = dsn;
  std::string_view query;
  if (size_t q = dsn.find('?'); q != std::string_view::npos) {
    base_part = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  std::vector<std::string> others;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    if (param.starts_with("_pragma=")) {
      spec.pragmas.push_back(QueryUnescape(param.substr(8)));
    } else if (param.starts_with("_txlock=")) {
      std::string mode = QueryUnescape(param.substr(8));
      if (mode == "immediate") {
        spec.begin = "BEGIN IMMEDIATE";
      } else if (mode == "deferred") {
        spec.begin = "BEGIN DEFERRED";
      } else if (mode == "exclusive") {
        spec.begin = "BEGIN EXCLUSIVE";
      } else {
        return base::Errorf("sqlite: invalid _txlock: {}", mode);
      }
    } else {
      others.emplace_back(param);
    }
  }
  std::string rest;
  for (size_t i = 0; i < others.size(); ++i) rest += (i ? "&" : "") + others[i];
  if (base_part.starts_with("file:")) {
    spec.uri = true;
    spec.filename = std::string(base_part) + (rest.empty() ? "" : "?" + rest);
  } else if (rest.empty()) {
    spec.filename = std::string(base_part);
  } else {
    spec.uri = true;
    spec.filename = "file:" + URIPath(base_part) + "?" + rest;
  }
  return spec;
}

}  // namespace internal

struct Database::Pool {
  internal::ConnectionSpec spec;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<database::Conn>> idle;
  int open = 0;
  bool closed = false;

  // Checkpoints run on a thread of their own: run by the committing connection, as SQLite does
  // by default, they would hold up the append that crossed the limit by a sync of the log and
  // the file. They sync exactly as before, so a commit is as durable as it was.
  std::mutex checkpoint_mu;
  std::mutex checkpoint_paused;  // held by the background thread while it checkpoints, and by
                                 // PauseCheckpoints
  std::condition_variable checkpoint_cv;
  bool checkpoint_wanted = false;
  std::atomic<int> wal_frames{0};   // the log's length after this process's last commit
  bool checkpoint_running = false;  // in this process, by either side
  bool checkpoint_stop = false;

  // Runs fn as the process's only checkpoint: a second one would find SQLite's checkpoint lock
  // taken and give up.
  template <typename Fn>
  void CheckpointAlone(Fn fn) {
    {
      std::unique_lock lk(checkpoint_mu);
      checkpoint_cv.wait(lk, [&] { return !checkpoint_running; });
      checkpoint_running = true;
    }
    fn();
    std::lock_guard lk(checkpoint_mu);
    checkpoint_running = false;
    checkpoint_cv.notify_all();
  }

  static int WalHook(void* arg, sqlite3* db, const char* name, int frames) {
    auto* pool = static_cast<Pool*>(arg);
    const int before = pool->wal_frames.exchange(frames);
    const int added = frames >= before ? frames - before : frames;
    if (frames >= kCheckpointFrameLimit && added < kCheckpointFrameLimit) {
      // Writers that never pause leave the background checkpoints always a little behind, and
      // the log restarts only once all of it is copied: the writer then copies the rest itself.
      // One large transaction (a copied session) is no such writer: it leaves the log to the
      // background, rather than wait for all of it to be copied.
      pool->CheckpointAlone([&] {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      });
      return SQLITE_OK;
    }
    if (frames >= kCheckpointFrames) {
      std::lock_guard lk(pool->checkpoint_mu);
      pool->checkpoint_wanted = true;
      pool->checkpoint_cv.notify_all();
    }
    return SQLITE_OK;
  }

  base::Result<std::unique_ptr<database::Conn>> OpenConn() {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (spec.uri) flags |= SQLITE_OPEN_URI;
    auto conn = database::Conn::Open(spec.filename, flags);
    if (!conn) return conn.error();
    for (const std::string& p : spec.pragmas) {
      auto r = applyPragma(**conn, p);
      if (!r) return r.error();
    }
    return std::move(*conn);
  }

  base::Result<std::unique_ptr<database::Conn>> NewConn() {
    auto conn = OpenConn();
    if (!conn) return conn.error();
    // Replaces SQLite's own checkpoint after commit.
    sqlite3_wal_hook((*conn)->Raw(), &Pool::WalHook, this);
    return std::move(*conn);
  }

  void RunCheckpoints(const log::BaseLogger& logger) {
    // Woken by commits, which must not wait for this thread to be scheduled.
    base::RunAsBackgroundThread();
    std::unique_ptr<database::Conn> conn;
    for (;;) {
      {
        std::unique_lock lk(checkpoint_mu);
        checkpoint_cv.wait(lk, [&] { return checkpoint_wanted || checkpoint_stop; });
        if (checkpoint_stop) return;
        checkpoint_wanted = false;
      }
      if (!conn) {
        auto opened = OpenConn();
        if (!opened) {
          logger.Debug("wal checkpoint connection failed", log::Err(opened.error()));
          continue;
        }
        conn = std::move(*opened);
      }
      // Taken before running is set: a thread that paused checkpoints may still commit, and
      // its own hook must not wait for this one.
      std::lock_guard paused(checkpoint_paused);
      CheckpointAlone([&] {
        // Passive: never waits for readers or writers; what it cannot copy now, the next does.
        int rc = sqlite3_wal_checkpoint_v2(conn->Raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                           nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
          logger.Debug("wal checkpoint failed", log::Err(SqliteErrorFrom(conn->Raw(), rc)));
        }
      });
    }
  }

  void StopCheckpoints() {
    std::lock_guard lk(checkpoint_mu);
    checkpoint_stop = true;
    checkpoint_cv.notify_all();
  }

  base::Result<std::unique_ptr<database::Conn>> Acquire(const base::Context& ctx) {
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return base::Error::New("sql: database is closed");
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      if (open < kMaxOpenConns) {
        ++open;
        lk.unlock();
        auto c = NewConn();
        if (!c) {
          lk.lock();
          --open;
          cv.notify_one();
        }
        return c;
      }
      if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled());
      cv.wait_for(lk, std::chrono::milliseconds(20));
    }
  }

  // Closes a connection taken out of the pool.
  void Drop(std::unique_ptr<database::Conn> conn) {
    {
      std::lock_guard lk(mu);
      --open;
      cv.notify_one();
    }
    (void)conn->Close();
  }

  // The pragma statement that gives a connection its usual value of the named pragma back.
  std::string UsualPragma(std::string_view name, std::string_view sqlite_default) const {
    for (const std::string& p : spec.pragmas) {
      if (base::ascii::Lower(p.substr(0, p.find('('))) == name) return "PRAGMA " + p;
    }
    return fmt::format("PRAGMA {}({})", name, sqlite_default);
  }

  void Release(std::unique_ptr<database::Conn> conn) {
    std::unique_lock lk(mu);
    if (closed) {
      --open;
      lk.unlock();
      (void)conn->Close();
      return;
    }
    idle.push_back(std::move(conn));
    cv.notify_one();
  }
};

// The jobs of RunSoon, run one at a time once no transaction of this database has run for
// kJobQuiet.
struct Database::Jobs {
  static constexpr auto kJobQuiet = std::chrono::milliseconds(50);

  std::mutex mu;
  std::condition_variable cv;       // a job, a stop or a hurry
  std::condition_variable done_cv;  // the queue ran dry
  std::deque<Job> queue;
  bool running = false;
  bool hurry = false;  // FinishJobs waits
  bool stop = false;
  std::atomic<int> writing{0};
  std::atomic<std::chrono::steady_clock::rep> last_write{0};

  // How much longer the writers must stay away before the next job runs; zero when they have.
  std::chrono::steady_clock::duration WaitLeft() const {
    if (writing.load() > 0) return kJobQuiet;
    const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                       std::chrono::steady_clock::duration(last_write.load());
    return since >= kJobQuiet ? std::chrono::steady_clock::duration::zero() : kJobQuiet - since;
  }

  void Run(Handle& db, const log::BaseLogger& logger) {
    // Jobs are handed over by appends, which must not wait for this thread to be scheduled.
    base::RunAsBackgroundThread();
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      if (!stop && !hurry) {
        if (auto left = WaitLeft(); left > std::chrono::steady_clock::duration::zero()) {
          cv.wait_for(lk, left);
          continue;
        }
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      running = true;
      lk.unlock();
      try {
        job(db);
      } catch (const std::exception& e) {
        logger.Error("database job failed", log::String("error", e.what()));
      }
      lk.lock();
      running = false;
      if (queue.empty()) done_cv.notify_all();
    }
  }
};

Database::Database(std::shared_ptr<Pool> pool, log::BaseLogger logger)
    : pool_(std::move(pool)), logger_(std::move(logger)), jobs_(std::make_unique<Jobs>()) {}

void Database::RunSoon(const Job& job) {
  {
    std::lock_guard lk(jobs_->mu);
    if (jobs_->stop) return;
    jobs_->queue.push_back(job);
    if (!jobs_thread_.joinable()) {
      jobs_thread_ = std::jthread([this] { jobs_->Run(*this, logger_); });
    }
  }
  // Outside the lock: the woken thread does not wait for it.
  jobs_->cv.notify_all();
}

void Database::FinishJobs() {
  std::unique_lock lk(jobs_->mu);
  jobs_->hurry = true;
  jobs_->cv.notify_all();
  jobs_->done_cv.wait(lk, [&] { return jobs_->queue.empty() && !jobs_->running; });
  jobs_->hurry = false;
}

Database::~Database() { (void)Close(); }

base::Result<std::unique_ptr<Database>> Database::Open(std::string_view driver,
                                                       std::string_view dsn,
                                                       log::BaseLogger logger) {
  if (logger.Empty()) logger = log::Default();
  std::string lowered = base::ascii::Lower(driver);
  if (!lowered.empty() && lowered != "sqlite") {
    return base::Errorf("database: unsupported driver {} (supported: sqlite)", base::Quote(driver));
  }
  if (dsn.empty()) return base::Error::New("database: sqlite DSN is empty");
  std::string completed = sqliteDSNWithPragmas(dsn);

  auto spec = internal::parseDSN(completed);
  if (!spec) return base::Errorf("database: open {}: {}", driver, spec.error());
  auto pool = std::make_shared<Pool>();
  pool->spec = std::move(*spec);
  // Opening one connection now surfaces a bad file or DSN here rather than at first use.
  auto first = pool->Acquire(base::Context::Background());
  if (!first) return base::Errorf("database: open {}: {}", driver, first.error());
  pool->Release(std::move(*first));
  std::unique_ptr<Database> db(new Database(pool, logger));
  db->checkpointer_ = std::jthread([pool, logger] {
    try {
      pool->RunCheckpoints(logger);
    } catch (const std::exception& e) {
      logger.Error("wal checkpoint thread failed", log::String("error", e.what()));
    }
  });

  bool plain_file =
      (driver.empty() || driver == "sqlite") && !dsn.starts_with("file:") && dsn != ":memory:";
  if (plain_file) {
    std::string path(dsn);
    // tightenDatabaseFile
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::chmod(path.c_str(), 0600);
    // healOversizedWAL
    struct stat wal {};
    if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > kWALHealThreshold) {
      auto r = db->Exec(base::Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)");
      if (r) {
        logger.Info("checkpointed oversized wal", log::String("path", path),
                    log::Int64("size_bytes", wal.st_size));
      } else {
        logger.Debug("oversized wal was not checkpointed", log::String("path", path),
                     log::Int64("size_bytes", wal.st_size), log::Err(r.error()));
      }
    }
  }
  logger.Info("db_open", log::String("driver", std::string(driver)));
  return db;
}

base::Result<void> Database::Close() {
  if (!pool_) return base::Ok();
  {
    std::lock_guard lk(jobs_->mu);
    jobs_->stop = true;
    jobs_->cv.notify_all();
  }
  if (jobs_thread_.joinable()) jobs_thread_.join();
  if (checkpointer_.joinable()) {
    pool_->StopCheckpoints();
    checkpointer_.join();
  }
  std::vector<std::unique_ptr<database::Conn>> idle;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return base::Ok();
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  std::vector<base::Error> errs;
  for (auto& c : idle) {
    if (auto r = c->Close(); !r) errs.push_back(r.error());
  }
  if (!errs.empty()) return base::Error::Join(errs);
  return base::Ok();
}

std::unique_lock<std::mutex> Database::PauseCheckpoints() {
  return std::unique_lock<std::mutex>(pool_->checkpoint_paused);
}

base::Result<void> Close(Database* db) {
  if (db == nullptr) return base::Ok();
  return db->Close();
}

base::Result<ExecResult> Database::Exec(const base::Context& ctx, std::string_view sql,
                                        ArgList args) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return conn.error();
  auto r = (*conn)->Exec(ctx, sql, args);
  pool_->Release(std::move(*conn));
  return r;
}

base::Result<void> Database::Query(const base::Context& ctx, std::string_view sql, ArgList args,
                                   const RowFunc& each) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return conn.error();
  auto r = (*conn)->Query(ctx, sql, args, each);
  pool_->Release(std::move(*conn));
  return r;
}

base::Result<void> Database::Transaction(const base::Context& ctx, const TxFunc& fn) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return conn.error();
  ++jobs_->writing;
  auto r = RunTransaction(**conn, pool_->spec.begin, ctx, fn);
  jobs_->last_write = std::chrono::steady_clock::now().time_since_epoch().count();
  --jobs_->writing;
  pool_->Release(std::move(*conn));
  return r;
}

base::Result<void> Database::Scan(const base::Context& ctx, const TxFunc& fn) {
  auto held = ORU_TRY(AcquireConn(ctx));
  const base::Context bg = base::Context::Background();
  auto restore = [&]() -> base::Result<void> {
    ORU_TRY(held->Exec(bg, pool_->UsualPragma("cache_size", "-2000")));
    ORU_TRY(held->Exec(bg, pool_->UsualPragma("mmap_size", "0")));
    return base::Ok();
  };
  auto set = [&]() -> base::Result<void> {
    ORU_TRY(held->Exec(bg, "PRAGMA mmap_size(0)"));
    ORU_TRY(held->Exec(bg, fmt::format("PRAGMA cache_size(-{})", kScanCacheKiB)));
    return base::Ok();
  };
  base::Result<void> r = set();
  if (r) r = fn(*held);
  // A connection left with other settings would slow every later caller down.
  if (!restore()) held->Discard();
  return r;
}

base::Result<std::unique_ptr<PooledConn>> Database::AcquireConn(const base::Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return conn.error();
  return std::make_unique<PooledConn>(pool_, std::move(*conn));
}

PooledConn::PooledConn(std::shared_ptr<Database::Pool> pool, std::unique_ptr<database::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::~PooledConn() {
  if (conn_) pool_->Release(std::move(conn_));
}

void PooledConn::Discard() {
  if (conn_) pool_->Drop(std::move(conn_));
}

base::Result<ExecResult> PooledConn::Exec(const base::Context& ctx, std::string_view sql,
                                          ArgList args) {
  return conn_->Exec(ctx, sql, args);
}

base::Result<void> PooledConn::Query(const base::Context& ctx, std::string_view sql,
                                     ArgList args, const RowFunc& each) {
  return conn_->Query(ctx, sql, args, each);
}

base::Result<void> PooledConn::Transaction(const base::Context& ctx, const TxFunc& fn) {
  return RunTransaction(*conn_, pool_->spec.begin, ctx, fn);
}

}  // namespace oru::store::database
