/*
 * Tests the database layer mostly against real files in a temporary folder, from completing a DSN
 * to opening, transactions, jobs, checkpoints, busy retry and the data-folder lock. Pure functions
 * are checked with tables of cases, and the retry loop runs on scripted work with a sleeper that
 * need not sleep. The fixtures built on TempDirTest share a log capture, through which the tests
 * see what opening and locking reported. Where a second process matters, a forked child and its
 * parent keep step through two pipes.
 */
#include "store/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "store/database/busy.h"
#include "store/database/datadir_lock.h"
#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using namespace std::chrono_literals;
using testing::AttrValue;
using testing::Bg;
using testing::TempDirTest;

constexpr const char* kAllPragmas =
    "_pragma=busy_timeout(15000)&_pragma=page_size(4096)&_pragma=auto_vacuum(2)&"
    "_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)&_pragma=foreign_keys(1)&"
    "_pragma=temp_store(2)&_pragma=cache_size(-64000)&_pragma=mmap_size(268435456)&"
    "_pragma=journal_size_limit(67108864)&_pragma=secure_delete(0)";

TEST(DSNTest, CompletesWhatTheDSNLacks) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  const std::string all = kAllPragmas;
  // Drops the first entry and its '&', so the text starts at "_pragma=page_size(4096)": what is
  // still to be added when the DSN sets busy_timeout itself.
  const std::string without_busy = all.substr(all.find('&') + 1);
  const std::vector<Case> cases = {
      {"/d/oru.db", "/d/oru.db?" + all + "&_txlock=immediate"},
      {"/d/oru.db?mode=rwc", "/d/oru.db?mode=rwc&" + all + "&_txlock=immediate"},
      {"/d/oru.db?_pragma=busy_timeout(1)",
       "/d/oru.db?_pragma=busy_timeout(1)&" + without_busy + "&_txlock=immediate"},
      // The test is case-sensitive: an upper-case name gets the table's entry as well.
      {"/d/oru.db?_pragma=BUSY_TIMEOUT(1)",
       "/d/oru.db?_pragma=BUSY_TIMEOUT(1)&" + all + "&_txlock=immediate"},
      {"/d/oru.db?" + all + "&_txlock=deferred", "/d/oru.db?" + all + "&_txlock=deferred"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqliteDSNWithPragmas(c.dsn), c.want) << c.dsn;
}

TEST(DSNTest, ParsesPragmasAndTransactionMode) {
  // _pragma and _txlock are taken out of the DSN, while mode=ro is left for SQLite. SQLite reads
  // such parameters only from a URI, hence the "file:" form of the path.
  auto spec = internal::parseDSN("/d/o.db?_pragma=busy_timeout(5)&mode=ro&_txlock=exclusive");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->pragmas, std::vector<std::string>{"busy_timeout(5)"});
  EXPECT_EQ(spec->begin, "BEGIN EXCLUSIVE");
  EXPECT_TRUE(spec->uri);
  EXPECT_EQ(spec->filename, "file:/d/o.db?mode=ro");
  // An unknown mode is an error and does not fall back to an immediate transaction.
  EXPECT_FALSE(internal::parseDSN("/d/o.db?_txlock=sometimes"));
}

class OpenTest : public TempDirTest {};

TEST_F(OpenTest, RefusesUnknownDriverAndEmptyDSN) {
  auto pg = Database::Open("postgres", DBPath(), Logger());
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().Message(), "database: unsupported driver \"postgres\" (supported: sqlite)");
  auto empty = Database::Open("sqlite", "", Logger());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "database: sqlite DSN is empty");
  auto bad_lock = Database::Open("", DBPath() + "?_txlock=later", Logger());
  ASSERT_FALSE(bad_lock);
  // rfind with position 0 looks only at the start of the text, so this checks the prefix and
  // leaves the detail after it open.
  EXPECT_EQ(bad_lock.error().Message().rfind("database: open : ", 0), 0u)
      << bad_lock.error().Message();
}

TEST_F(OpenTest, AppliesPragmasOnEveryConnectionAndLogsOpen) {
  Database& db = OpenDB(false);
  // Hold several connections at once so that each is a fresh one.
  std::vector<std::unique_ptr<PooledConn>> conns;
  // Four is the size of the pool. With each connection kept in conns, no acquire can be served by
  // one that was already checked.
  for (int i = 0; i < 4; ++i) {
    auto c = db.AcquireConn(Bg());
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  for (auto& c : conns) {
    EXPECT_EQ(Count(*c, "PRAGMA busy_timeout"), 15000);
    EXPECT_EQ(Count(*c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(Count(*c, "PRAGMA auto_vacuum"), 2);
    // SQLite reports NORMAL as 1.
    EXPECT_EQ(Count(*c, "PRAGMA synchronous"), 1);
    auto mode = c->QueryRow(Bg(), "PRAGMA journal_mode");
    // Two checks: the query succeeded, and it returned a row.
    ASSERT_TRUE(mode && *mode);
    EXPECT_EQ((**mode).Text(0), "wal");
  }
  struct stat st {};
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  // The mask drops the file-type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = capture_->Find("db_open");
  ASSERT_TRUE(rec);
  EXPECT_EQ(AttrValue(*rec, "driver")->str(), "");
}

// A scan reads without the file mapping and with a small cache; its connection goes back to
// the pool with the usual settings, even when the scan fails.
TEST_F(OpenTest, ScansRunUnmappedAndLeaveTheConnectionAsItWas) {
  Database& db = OpenDB(false);
  for (bool fail : {false, true}) {
    auto r = db.Scan(Bg(), [&](Handle& h) -> base::Result<void> {
      EXPECT_EQ(Count(h, "PRAGMA mmap_size"), 0);
      // A negative cache size counts KiB, so a scan gets 4 MiB where the usual setting gives
      // 64,000 KiB.
      EXPECT_EQ(Count(h, "PRAGMA cache_size"), -4096);
      if (fail) return base::Error::New("scan failed");
      return base::Ok();
    });
    // The error of the callback must come out of Scan; restoring the settings must not hide it.
    EXPECT_EQ(static_cast<bool>(r), !fail);
    // Every connection of the pool, the scanning one among them.
    std::vector<std::unique_ptr<PooledConn>> conns;
    for (int i = 0; i < 4; ++i) {
      auto c = db.AcquireConn(Bg());
      ASSERT_TRUE(c);
      EXPECT_EQ(Count(**c, "PRAGMA mmap_size"), 268435456);
      EXPECT_EQ(Count(**c, "PRAGMA cache_size"), -64000);
      // Kept until the end of the loop body, so that each acquire gets a different connection. All
      // four are then back in the pool before the next round's scan needs one.
      conns.push_back(std::move(*c));
    }
  }
}

// The driver name is accepted in any case, but with this spelling an existing file keeps its
// permissions. They are set with chmod because the mode of a newly created file depends on the
// umask.
TEST_F(OpenTest, MixedCaseDriverSkipsTheFileSteps) {
  { std::ofstream(DBPath()) << ""; }
  ::chmod(DBPath().c_str(), 0644);
  auto db = Database::Open("SQLite", DBPath(), Logger());
  ASSERT_TRUE(db) << db.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OpenTest, ChecksPointsOnlyAWriteAheadLogAboveTheLimit) {
  {
    // A database with content: SQLite drops a log beside an empty file by itself.
    auto db = Database::Open("", DBPath(), Logger());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  }
  // The limit itself is still allowed: 67108864 bytes (64 MiB) leaves the log alone, and one byte
  // more triggers the checkpoint.
  for (int64_t size : {int64_t{67108864}, int64_t{67108865}}) {
    // O_TRUNC clears what the round before left, so the log consists of nothing but the zero bytes
    // that ftruncate adds.
    int fd = ::open((DBPath() + "-wal").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Only the length counts for this test. The file is extended without writing data, so 64 MiB
    // costs almost no time or disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    // A new capture for each round, so that Find cannot return a record from an earlier open.
    capture_ = std::make_shared<testing::CaptureHandler>();
    auto db = Database::Open("sqlite", DBPath(), Logger());
    ASSERT_TRUE(db) << db.error().Message();
    auto healed = capture_->Find("checkpointed oversized wal");
    if (size == 67108864) {
      EXPECT_FALSE(healed);
    } else {
      ASSERT_TRUE(healed);
      EXPECT_EQ(AttrValue(*healed, "size_bytes")->int64(), size);
      EXPECT_EQ(AttrValue(*healed, "path")->str(), DBPath());
      // The record alone would not prove the work was done: the log must really have become
      // shorter. This form of file_size throws if the log is gone.
      EXPECT_LT(std::filesystem::file_size(DBPath() + "-wal"), static_cast<uintmax_t>(size));
    }
  }
}

TEST_F(OpenTest, CloseOfAbsentOrClosedDatabaseIsNoError) {
  EXPECT_TRUE(Close(nullptr));
  Database& db = OpenDB(false);
  EXPECT_TRUE(db.Close());
  EXPECT_TRUE(db.Close());
  // A closed database answers with an error and does not open a new connection.
  EXPECT_FALSE(db.Exec(Bg(), "SELECT 1"));
}

// Work left for later runs on the database's own thread, FinishJobs waits for it, Close runs
// what still waits, and nothing runs after Close.
TEST_F(OpenTest, JobsRunOffTheCallerAndBeforeClose) {
  auto db = Database::Open("", DBPath(), Logger());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  std::vector<std::thread::id> ran_on;  // written by the job thread, read after it is done
  // The returned job holds v by value, since it runs after this call has ended, and ran_on by
  // reference, which is declared before any job is handed over.
  auto job = [&](int v) {
    return [&ran_on, v](Handle& h) {
      ran_on.push_back(std::this_thread::get_id());
      EXPECT_TRUE(h.Exec(Bg(), "INSERT INTO t VALUES (?)", {v}));
    };
  };
  (*db)->RunSoon(job(1));
  (*db)->FinishJobs();
  ASSERT_EQ(ran_on.size(), 1u);
  // A job run directly inside RunSoon would record the caller's thread id.
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  (*db)->RunSoon(job(2));
  ASSERT_TRUE((*db)->Close());
  // No FinishJobs came before Close, so job 2 was run by Close itself or just ahead of it. Job 3,
  // handed over afterwards, must leave the count at 2.
  EXPECT_EQ(ran_on.size(), 2u);
  (*db)->RunSoon(job(3));
  EXPECT_EQ(ran_on.size(), 2u);
  auto again = Database::Open("", DBPath(), Logger());
  ASSERT_TRUE(again);
  // Read through a new database, so the two rows of jobs 1 and 2 were committed to the file and
  // not just seen by the old connections.
  EXPECT_EQ(Count(**again, "SELECT count(*) FROM t"), 2);
}

TEST_F(OpenTest, TransactionsRollBackOnErrorAndNestAsSavepoints) {
  Database& db = OpenDB(false);
  ASSERT_TRUE(db.Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  // The inner transaction adds 2 and fails, which undoes only its own savepoint. The outer one
  // adds 1 and succeeds, so the sum is 1 and not 3.
  auto r = db.Transaction(Bg(), [](Handle& tx) -> base::Result<void> {
    EXPECT_TRUE(tx.Exec(Bg(), "INSERT INTO t VALUES (1)"));
    auto inner = tx.Transaction(Bg(), [](Handle& tx2) -> base::Result<void> {
      EXPECT_TRUE(tx2.Exec(Bg(), "INSERT INTO t VALUES (2)"));
      return base::Error::New("inner fails");
    });
    // The outer callback may ignore this error and still commit, because the outcome of the outer
    // transaction depends on its own return value.
    EXPECT_FALSE(inner);
    return base::Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(Count(db, "SELECT sum(v) FROM t"), 1);
  auto failed = db.Transaction(Bg(), [](Handle& tx) -> base::Result<void> {
    EXPECT_TRUE(tx.Exec(Bg(), "INSERT INTO t VALUES (10)"));
    return base::Error::New("boom");
  });
  ASSERT_FALSE(failed);
  // The callback's error arrives without added text, so callers can compare it directly.
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_EQ(Count(db, "SELECT sum(v) FROM t"), 1);
}

TEST_F(OpenTest, RowCallbacksMayRunTheSameStatementAgain) {
  Database& db = OpenDB(false);
  ASSERT_TRUE(db.Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO t VALUES (1), (2), (3)"));
  std::vector<int64_t> outer, inner;
  auto r = db.Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
    return tx.Query(Bg(), "SELECT v FROM t ORDER BY v", {},
                    [&](const Row& row) -> base::Result<void> {
                      outer.push_back(row.Int(0));
                      // Runs the same SQL on the same connection while the outer query is between
                      // rows. If both used one prepared statement, the inner run would reset it
                      // and the outer loop would lose its place.
                      auto again = tx.QueryAll(Bg(), "SELECT v FROM t ORDER BY v");
                      if (!again) return again.error();
                      inner.push_back(static_cast<int64_t>(again->size()));
                      return base::Ok();
                    });
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3}));
  // Three outer rows, each with a complete inner read of three rows.
  EXPECT_EQ(inner, (std::vector<int64_t>{3, 3, 3}));
}

TEST_F(OpenTest, CancelledContextInterruptsAStatement) {
  Database& db = OpenDB(false);
  auto [ctx, cancel] = base::WithCancel(Bg());
  // The pause gives the endless recursive query time to start. It never finishes by itself, so
  // without an interrupt the test would hang.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r =
      db.Exec(ctx,
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) "
              "FROM c");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  // If cancellation counted as busy, the retry loop would treat it as contention and run the work
  // again.
  EXPECT_FALSE(IsBusyError(r.error()));
}

TEST_F(OpenTest, TheLogIsCheckpointedInTheBackground) {
  Database& db = OpenDB(false);
  ASSERT_TRUE(db.Exec(Bg(), "CREATE TABLE t (v BLOB)"));
  const std::string blob(4000, 'x');
  // In WAL mode commits go to the log, and the main file grows when a checkpoint copies pages into
  // it. Its size therefore shows whether one has run.
  auto file_size = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(DBPath(), ec);
    return ec ? 0 : static_cast<int64_t>(size);
  };
  int64_t before = file_size();
  // Some 2,400 log frames, one commit each: past the checkpoint limit more than once.
  for (int i = 0; i < 1200; ++i)
    ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO t VALUES (?)", {BlobRef{blob}}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A row of 4,000 bytes nearly fills a 4,096-byte page, so 1,200 rows need about 1,200 pages.
  // Waiting for 1,000 of them leaves room for a tail still in the log, and the deadline turns a
  // missing checkpoint into a failure instead of a hang.
  while (file_size() < before + 1000 * 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(file_size(), before + 1000 * 4096);

  // A writer that never pauses still sees the log restart: it stays far below what it wrote.
  const std::string big(16000, 'y');
  // 3,000 rows of 16,000 bytes are 48 MB of data, well over the 32 MiB allowed below, so a log
  // that never restarted would fail the check.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO t VALUES (?)", {BlobRef{big}}));
  std::error_code ec;
  // On an error file_size returns the largest possible value, so a missing log fails here instead
  // of passing as small.
  EXPECT_LT(std::filesystem::file_size(DBPath() + "-wal", ec), 32u << 20);
  ASSERT_TRUE(db.Close());
}

TEST(TimeTextTest, IsUTCAndOrdersAsTime) {
  auto t = base::ParseRFC3339("2024-05-01T09:05:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatTime(*t), "2024-05-01 09:05:00+00:00");
  // 11:05 at +02:00 is 09:05 UTC, and the fraction is written without trailing zeros.
  auto local = base::ParseRFC3339("2024-05-01T11:05:00.25+02:00");
  ASSERT_TRUE(local);
  EXPECT_EQ(FormatTime(*local), "2024-05-01 09:05:00.25+00:00");
  EXPECT_EQ(ParseTime("2024-05-01 09:05:00.25+00:00"), *local);
  // Text without an offset is read as UTC.
  EXPECT_EQ(ParseTime("2024-05-01 09:05:00"), *t);
  EXPECT_EQ(FormatTime(base::ZeroTime()), "0001-01-01 00:00:00+00:00");
  // Unreadable text gives the zero time, not an error, so callers must test for it.
  EXPECT_TRUE(base::IsZeroTime(ParseTime("not a time")));
  // Whole seconds, fractions and later instants compare as text in time order.
  std::vector<base::TimePoint> times = {*t,         *t + 1ns, *t + 250ms,
                                        *t + 500ms, *t + 1s,  *t + std::chrono::hours(24 * 400)};
  // The order holds because '+' sorts before '.': "09:05:00+00:00" comes before
  // "09:05:00.25+00:00". Queries that compare stored times as text depend on this.
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(FormatTime(times[i - 1]), FormatTime(times[i])) << i;
  }
}

// Busy retry.

base::Error Busy(std::string msg, int code) {
  // Attaches the SQLite result code as a payload, so the code and the message text can be varied
  // independently.
  return base::Error::New(std::move(msg)).WithPayload(SqliteError{code});
}

TEST(BusyErrorTest, RecognisesCodesAndMarkers) {
  struct Case {
    base::Error err;
    bool busy;
  };
  // Either sign is enough: result code 5 or 6, or a known marker in the text, matched
  // case-sensitively. The code is compared whole: 517 has 5 in its low byte (2 * 256 + 5) but
  // counts as busy only when the text says so. Both signs survive wrapping.
  const std::vector<Case> cases = {
      {base::Error::New("database is locked"), true},
      {base::Error::New("wrapped: SQLITE_BUSY"), true},
      {base::Error::New("a SQLITE_LOCKED b"), true},
      {base::Error::New("database table is locked: t"), true},
      {Busy("whatever", 5), true},
      {Busy("whatever", 6), true},
      {Busy("extended busy", 517), false},
      {Busy("database is locked", 517), true},
      {base::Error::New("Database Is Locked"), false},
      {base::Error::New("UNIQUE constraint failed"), false},
      {base::Errorf("outer: {}", Busy("inner", 5)), true},
      {base::Error::New("inner database is locked").Wrap("step"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBusyError(c.err), c.busy) << c.err.Message();
}

TEST(BusyRetryTest, WaitsGrowBetweenHalfAndAllOfADoublingDelay) {
  struct Case {
    int64_t attempt;
    base::Duration base, max;
    double r;
    base::Duration want;
  };
  // The delay is base doubled once per attempt and capped at max; the wait is half of it plus r
  // times the other half. For attempt 2 with 50 ms and r = 0.5 the delay is 200 ms, so the wait is
  // 100 + 50 = 150 ms. One million hours is 3.6e18 ns, which leaves the int64 range at the second
  // doubling.
  const std::vector<Case> cases = {
      {0, 50ms, 2s, 0.0, 25ms},
      {0, 50ms, 2s, 0.5, 37500us},
      {1, 50ms, 2s, 0.0, 50ms},
      {2, 50ms, 2s, 0.5, 150ms},
      {0, 1s, 2s, 0.0, 500ms},
      {1, 1s, 2s, 0.0, 1s},
      {2, 1s, 2s, 0.0, 1s},
      {3, 1s, 2s, 0.0, 1s},
      // Doubling past the maximum, or overflowing, uses the maximum.
      {0, 3s, 2s, 0.0, 1s},
      {40, std::chrono::hours(1000000), 2s, 0.0, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::busyRetryWait(c.attempt, c.base, c.max, c.r), c.want)
        << c.attempt << " " << c.base.count();
  }
}

// Scripted work and a sleeper that only records. The functions returned by Work and Sleep keep a
// pointer to the Script, so it must outlive them and stay in place.
struct Script {
  // Returned one per call, with the last one repeated for every further call. Needs at least one
  // entry, because the index is bounded by size() - 1.
  std::vector<base::Result<void>> results;
  size_t calls = 0;
  std::vector<base::Duration> waits;
  BusyWork Work() {
    return
        [this]() -> base::Result<void> { return results[std::min(calls++, results.size() - 1)]; };
  }
  internal::Sleeper Sleep() {
    return [this](const base::Context&, base::Duration d) -> base::Result<void> {
      waits.push_back(d);
      return base::Ok();
    };
  }
};

TEST(BusyRetryTest, RetriesOnlyContention) {
  {
    Script s{{base::Error::New("database is locked")}};
    auto r = internal::withBusyRetry(Bg(), 4, 50ms, 2s, s.Work(), s.Sleep());
    ASSERT_FALSE(r);
    EXPECT_EQ(s.calls, 4u);
    // Four attempts have three waits between them; there is none after the last failure.
    EXPECT_EQ(s.waits.size(), 3u);
    EXPECT_TRUE(r.error().Is(ErrBusyExhausted()));
    EXPECT_EQ(r.error().Message(),
              "database: lock contention did not clear after 4 attempts: database is locked");
  }
  {
    Script s{{base::Error::New("database is locked")}};
    auto r = internal::withBusyRetry(Bg(), 1, 50ms, 2s, s.Work(), s.Sleep());
    ASSERT_FALSE(r);
    EXPECT_TRUE(s.waits.empty());
    EXPECT_NE(r.error().Message().find("after 1 attempts"), std::string::npos);
  }
  {
    base::Error constraint = base::Error::New("UNIQUE constraint failed: t.x");
    // The second call fails for another reason, which ends the retry at once with two of the four
    // attempts unused. That error is returned as it is, without the exhausted wrapping.
    Script s{{base::Error::New("database is locked"), constraint}};
    auto r = internal::withBusyRetry(Bg(), 4, 50ms, 2s, s.Work(), s.Sleep());
    ASSERT_FALSE(r);
    EXPECT_EQ(s.calls, 2u);
    EXPECT_EQ(r.error(), constraint);
  }
  {
    Script s{{base::Error::New("database is locked"), base::Ok()}};
    // Zero for the attempts and both delays selects the defaults, which must allow at least a
    // second attempt for this to succeed.
    EXPECT_TRUE(internal::withBusyRetry(Bg(), 0, base::Duration(0), base::Duration(0), s.Work(),
                                        s.Sleep()));
    ASSERT_EQ(s.waits.size(), 1u);
    // The real random factor is in play here, so only the range from half to the whole of the
    // first delay can be checked.
    EXPECT_GE(s.waits[0], 25ms);  // defaults: 50 ms first delay
    EXPECT_LE(s.waits[0], 50ms);
  }
  auto none = WithBusyRetry(Bg(), 4, 50ms, 2s, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "database: busy retry needs a function to run");
}

TEST(BusyRetryTest, EndedContextStopsTheRetry) {
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  Script s{{base::Ok()}};
  auto r = internal::withBusyRetry(ctx, 4, 50ms, 2s, s.Work(), s.Sleep());
  ASSERT_FALSE(r);
  // The context is checked before the first attempt, so work with side effects does not start for
  // a caller that has already given up.
  EXPECT_EQ(s.calls, 0u);
  EXPECT_EQ(r.error(), base::ErrCanceled());

  auto [ctx2, cancel2] = base::WithCancel(Bg());
  Script busy{{base::Error::New("database is locked")}};
  auto r2 = internal::withBusyRetry(ctx2, 4, 50ms, 2s, busy.Work(),
                                    [&](const base::Context& c, base::Duration d) {
                                      // Cancels after the first busy result and before the real
                                      // sleep, so the wait itself reports the end of the context.
                                      cancel2();
                                      return sleepUntil(c, d);
                                    });
  ASSERT_FALSE(r2);
  // The result matches the cancellation by identity, while its text still carries the attempt
  // count and the last busy error.
  EXPECT_TRUE(r2.error().Is(base::ErrCanceled()));
  EXPECT_EQ(r2.error().Message(),
            "context canceled (gave up after 1 busy attempts): database is locked");
}

class BusyDatabaseTest : public TempDirTest {};

TEST_F(BusyDatabaseTest, SecondWriterSeesBusyWhileTheFirstHoldsTheLock) {
  // The DSN's own timeout replaces the default of 15 seconds, so the refused writer returns after
  // about 10 ms.
  auto first = Database::Open("", DBPath() + "?_pragma=busy_timeout(10)", Logger());
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  auto second = Database::Open("", DBPath() + "?_pragma=busy_timeout(10)", Logger());
  ASSERT_TRUE(second);
  // Carried out of the callback and checked later, because ASSERT returns no value and so cannot
  // be used in a lambda that must return a Result.
  std::optional<base::Error> seen;
  auto held = (*first)->Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
    EXPECT_TRUE(tx.Exec(Bg(), "INSERT INTO t VALUES (1)"));
    // The callback does nothing on purpose: beginning an immediate transaction already asks for
    // the write lock, so the refusal comes from the BEGIN.
    auto r = (*second)->Transaction(Bg(), [](Handle&) { return base::Ok(); });
    if (!r) seen = r.error();
    return base::Ok();
  });
  ASSERT_TRUE(held);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsBusyError(*seen)) << seen->Message();
  ASSERT_NE(seen->As<SqliteError>(), nullptr);
  EXPECT_EQ(seen->As<SqliteError>()->code, 5);
}

TEST_F(BusyDatabaseTest, FreshConnectionsReadWhileAnotherProcessWrites) {
  {
    Database& setup = OpenDB(false);
    ASSERT_TRUE(setup.Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(setup.Exec(Bg(), "INSERT INTO t VALUES (1)"));
  }
  // The child reports on ready that it holds the lock, and waits on done until the parent lets it
  // go on.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string path = DBPath();
  pid_t child = testing::ForkChild([&] {
    // Only the parent's end keeps the pipe open: the child ends with a parent that failed.
    ::close(done[1]);
    ::close(ready[0]);
    // The child opens its own database, since an SQLite connection must not be used across a fork.
    auto db = Database::Open("", path, {});
    if (!db) return 3;
    auto r = (*db)->Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
      // The insert comes before the signal, so the parent is woken while the row is written but
      // not committed. The read on done then keeps the transaction open.
      if (auto w = tx.Exec(Bg(), "INSERT INTO t VALUES (2)"); !w) return w.error();
      char c = 'y';
      (void)::write(ready[1], &c, 1);
      (void)::read(done[0], &c, 1);
      return base::Ok();
    });
    return r ? 0 : 4;
  });
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // Blocks until the child has the lock. If the child ends early, the closed pipe makes read
  // return 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // A new pool: every connection below is opened while the other process holds the write lock.
  auto start = std::chrono::steady_clock::now();
  auto db = Database::Open("", DBPath(), Logger());
  ASSERT_TRUE(db) << db.error().Message();
  std::vector<std::unique_ptr<PooledConn>> conns;
  for (int i = 0; i < 4; ++i) {
    auto conn = (*db)->AcquireConn(Bg());
    ASSERT_TRUE(conn) << conn.error().Message();
    // Readers of a write-ahead log see the last commit, so the child's pending row is not counted.
    EXPECT_EQ(Count(**conn, "SELECT count(*) FROM t"), 1);
    conns.push_back(std::move(*conn));
  }
  // Far below the busy timeout of 15 seconds: a connection whose setup had to wait for the write
  // lock would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Gives the connections back, as the count at the end needs one from this pool of four.
  conns.clear();
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  EXPECT_EQ(testing::WaitChild(child), 0);
  ::close(ready[0]);
  ::close(done[1]);
  // The child has committed and ended by now, so its row is visible.
  EXPECT_EQ(Count(**db, "SELECT count(*) FROM t"), 2);
}

// The data-folder lock.

class DataDirLockTest : public TempDirTest {};

TEST_F(DataDirLockTest, OneHolderAtATimeInOneProcess) {
  Database& db = OpenDB(false);
  auto first = db.LockDataDir(DataDir());
  ASSERT_TRUE(first) << first.error().Message();
  std::ifstream in(DataDir() + "/oru.lock");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(capture_->Find("data_dir_lock_acquired"));

  auto second = db.LockDataDir(DataDir());
  // The lock also excludes a second holder in the same process, although the message speaks of
  // another process.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDataDirLocked()));
  EXPECT_EQ(second.error().Message(),
            "database: data directory is locked by another process: " + DataDir() + "/oru.lock");
  auto warn = capture_->Find("data_dir_locked");
  ASSERT_TRUE(warn);
  // The holder's pid in the warning is the one recorded in the lock file, here this process's own.
  EXPECT_EQ(AttrValue(*warn, "holder_pid")->int64(), ::getpid());

  EXPECT_TRUE((*first)());
  EXPECT_TRUE((*first)());  // a second release does nothing
  auto third = db.LockDataDir(DataDir());
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)());
}

TEST_F(DataDirLockTest, AnotherProcessHoldingTheLockIsReported) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::string dir = DataDir();
  pid_t child = testing::ForkChild([&] {
    auto release = internal::acquireDataDirLock(dir, {});
    // The child cannot fail the parent's test directly, so it sends its outcome as one character
    // for the parent to check.
    char c = release ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    // Ends without calling release, so the lock has to go away together with the process.
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Database& db = OpenDB(false);
  auto mine = db.LockDataDir(DataDir());
  ASSERT_FALSE(mine);
  EXPECT_TRUE(mine.error().Is(ErrDataDirLocked()));
  auto warn = capture_->Find("data_dir_locked");
  ASSERT_TRUE(warn);
  EXPECT_EQ(AttrValue(*warn, "holder_pid")->int64(), child);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  EXPECT_EQ(testing::WaitChild(child), 0);
  // The lock ends with its holder.
  auto after = db.LockDataDir(DataDir());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE((*after)());
}

TEST_F(DataDirLockTest, StaleFileIsRewrittenAndUnreadableHolderIsLeftOut) {
  std::filesystem::create_directories(DataDir());
  { std::ofstream(DataDir() + "/oru.lock") << "pid=999999\nextra line\nmore\n"; }
  auto release = internal::acquireDataDirLock(DataDir(), Logger());
  ASSERT_TRUE(release);
  std::ifstream in(DataDir() + "/oru.lock");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE((*release)());

  struct Case {
    std::string content;
    std::optional<int64_t> pid;
  };
  // The first line that starts with "pid=" after trimming decides. "pid=12" wins over a later
  // "pid=13", and an unreadable "pid=abc" gives no pid even though "pid=5" follows.
  for (const Case& c : std::vector<Case>{{"pid=42\n", 42},
                                         {"  pid=7  \nx", 7},
                                         {"owner\npid=12\npid=13", 12},
                                         {"pid=abc\npid=5", std::nullopt},
                                         {"nothing here", std::nullopt},
                                         {"", std::nullopt}}) {
    { std::ofstream(Path("probe.lock")) << c.content; }
    EXPECT_EQ(internal::recordedHolderPID(Path("probe.lock")), c.pid) << c.content;
  }
  // A missing file gives no pid, the same as one without a usable line.
  EXPECT_EQ(internal::recordedHolderPID(Path("missing.lock")), std::nullopt);
}

TEST_F(DataDirLockTest, EmptyFolderTakesNoLockAndBadFolderFails) {
  auto none = AcquireDataDirLock("");
  ASSERT_TRUE(none);
  // The release function can be called even when no lock was taken, so callers need no special
  // case.
  EXPECT_TRUE((*none)());
  { std::ofstream(Path("file")) << "x"; }
  // A folder cannot be created below a regular file, whatever rights the test runs with.
  auto bad = internal::acquireDataDirLock(Path("file") + "/sub", Logger());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("database: create data dir ", 0), 0u);
}

}  // namespace
}  // namespace oru::store::database
