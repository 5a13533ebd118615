#include "store/database/wal_vfs.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/database/sqlite.h"
#include "testkit/temp_dir.h"

namespace oru::store::database {
namespace {

namespace fs = std::filesystem;

// A connection through the combining VFS (vfs set) or SQLite's own.
struct Db {
  sqlite3* db = nullptr;
  Db(const std::string& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    Exec("PRAGMA busy_timeout=5000");
  }
  ~Db() { sqlite3_close_v2(db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int Exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
};

// The log and its tiny page cache make transactions spill frames early and write pages again
// before they commit, which has SQLite rewrite the checksums of frames already written.
void MakeLoggedTable(Db& d) {
  for (const char* sql :
       {"PRAGMA page_size=4096", "PRAGMA auto_vacuum=2", "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-64",
        "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER, b BLOB)"}) {
    ASSERT_EQ(d.Exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(d.db);
  }
}

// One transaction of each shape: a single small row (one frame), a row with overflow pages, a
// run of frames past what is held before a commit, and transactions large enough to spill and
// then write spilled pages again.
const std::vector<std::string>& Transactions() {
  static const std::vector<std::string> txns = {
      "INSERT INTO t (n, b) VALUES (1, zeroblob(10))",
      "INSERT INTO t (n, b) VALUES (2, randomblob(9000))",
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40) "
      "INSERT INTO t (n, b) SELECT 3, randomblob(3000) FROM s",
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 600) "
      "INSERT INTO t (n, b) SELECT 4, randomblob(2000) FROM s",
      "UPDATE t SET b = randomblob(length(b)); UPDATE t SET n = n + 10",
      "DELETE FROM t WHERE id % 3 = 0",
      "INSERT INTO t (n, b) VALUES (5, randomblob(100))",
  };
  return txns;
}

std::string Summary(Db& d) {
  return d.Text("SELECT count(*) || '/' || total(n) || '/' || total(length(b)) FROM t");
}

int RunTxn(Db& d, const std::string& sql) {
  if (int rc = d.Exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) return rc;
  if (int rc = d.Exec(sql); rc != SQLITE_OK) {
    d.Exec("ROLLBACK");
    return rc;
  }
  return d.Exec("COMMIT");
}

TEST(WalCombiningVfs, EveryCommitIsReadByAConnectionOfItsOwn) {
  ASSERT_NE(WalCombiningVfs(), nullptr);
  testkit::TempDir dir;
  const std::string path = (dir.Path() / "x.db").string();
  Db writer(path, WalCombiningVfs());
  MakeLoggedTable(writer);
  Db reader(path, nullptr);
  for (int round = 0; round < 2; ++round) {
    for (const std::string& sql : Transactions()) {
      ASSERT_EQ(RunTxn(writer, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(writer.db);
      // A plain connection reads the frames from the file: a frame still held in memory would
      // show as another summary or a malformed page.
      EXPECT_EQ(Summary(reader), Summary(writer)) << sql;
    }
    // The log restarts from its beginning after a full checkpoint.
    EXPECT_EQ(reader.Exec("PRAGMA wal_checkpoint(RESTART)"), SQLITE_OK);
  }
  EXPECT_EQ(reader.Text("PRAGMA integrity_check"), "ok");
}

// Runs fn in a child that reports through a pipe; returns what it wrote.
template <typename Fn>
std::string InChild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    fn(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

void Report(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
}

TEST(WalCombiningVfs, CommitsOfAProcessKilledRightAfterThemAreRecovered) {
  // Each shape of transaction is the last a child commits before it dies without reading or
  // closing anything, as a crash would.
  const auto& txns = Transactions();
  for (size_t last = 0; last < txns.size(); ++last) {
    testkit::TempDir dir;
    const std::string path = (dir.Path() / "x.db").string();
    std::string reported = InChild([&](int out) {
      Db d(path, WalCombiningVfs());
      MakeLoggedTable(d);
      for (size_t i = 0; i <= last; ++i) {
        if (RunTxn(d, txns[i]) != SQLITE_OK) Report(out, "failed: " + txns[i]);
      }
      Report(out, "committed");
      kill(getpid(), SIGKILL);
    });
    ASSERT_EQ(reported, "committed\n") << txns[last];
    Db want((dir.Path() / "want.db").string(), nullptr);
    MakeLoggedTable(want);
    for (size_t i = 0; i <= last; ++i) ASSERT_EQ(RunTxn(want, txns[i]), SQLITE_OK);

    // Without the shared index the log is read back from its frames and checksums alone.
    const fs::path copy = dir.Path() / "copy";
    fs::create_directories(copy);
    fs::copy_file(path, copy / "x.db");
    fs::copy_file(path + "-wal", copy / "x.db-wal");
    {
      Db recovered((copy / "x.db").string(), nullptr);
      EXPECT_EQ(Summary(recovered), Summary(want)) << txns[last];
      EXPECT_EQ(recovered.Text("PRAGMA integrity_check"), "ok");
    }
    Db d(path, nullptr);
    EXPECT_EQ(Summary(d), Summary(want)) << txns[last];
    EXPECT_EQ(d.Text("PRAGMA integrity_check"), "ok");
  }
}

TEST(WalCombiningVfs, FramesOfATransactionGivenUpNeverReachTheLog) {
  testkit::TempDir dir;
  const std::string path = (dir.Path() / "x.db").string();
  {
    Db setup(path, nullptr);
    MakeLoggedTable(setup);
    ASSERT_EQ(setup.Exec("INSERT INTO t (id, n, b) VALUES (1, 0, zeroblob(1))"), SQLITE_OK);
  }
  const auto& bg = base::Context::Background();
  auto open = [&] {
    auto c = Conn::Open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((*c)->Exec(bg, "PRAGMA cache_size=-64", {}));
    return std::move(*c);
  };
  std::unique_ptr<Conn> first = open();
  Db other(path, nullptr);
  // A transaction that spills frames is given up (from an empty log, so that nothing of the
  // log is read back while it is undone); other connections then commit over the same place in
  // the log, and the first reads and writes on.
  for (const char* end : {"ROLLBACK", "CLOSE", "FAILED"}) {
    SCOPED_TRACE(end);
    ASSERT_EQ(other.Exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    // The failing one spills its rows before the last collides with a row there.
    const std::string spill =
        end == std::string("FAILED")
            ? "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 41) "
              "INSERT INTO t (id, n, b) SELECT CASE WHEN i = 41 THEN 1 ELSE 1000000 + i END, 3, "
              "randomblob(3000) FROM s"
            : Transactions()[2];
    if (end != std::string("FAILED")) {
      ASSERT_TRUE(first->Exec(bg, "BEGIN IMMEDIATE", {}));
    }
    auto r = first->Exec(bg, spill, {});
    if (end == std::string("ROLLBACK")) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(first->Exec(bg, "ROLLBACK", {}));
    } else if (end == std::string("CLOSE")) {
      ASSERT_TRUE(r);
      first.reset();
    } else {
      ASSERT_FALSE(r);
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RunTxn(other, Transactions()[2]), SQLITE_OK);
    if (!first) first = open();
    std::string seen;
    ASSERT_TRUE(
        first->Query(bg, "SELECT count(*) FROM t", {}, [&](const Row& row) -> base::Result<void> {
          seen = row.Text(0);
          return base::Ok();
        }));
    EXPECT_EQ(seen, other.Text("SELECT count(*) FROM t"));
    ASSERT_TRUE(first->Exec(bg, Transactions()[0], {}));
    EXPECT_EQ(other.Text("PRAGMA integrity_check"), "ok");
  }
}

TEST(WalCombiningVfs, AFailedWriteFailsTheCommit) {
  testkit::TempDir dir;
  const std::string path = (dir.Path() / "x.db").string();
  std::string before;
  {
    Db d(path, WalCombiningVfs());
    MakeLoggedTable(d);
    ASSERT_EQ(RunTxn(d, Transactions()[2]), SQLITE_OK);
    before = Summary(d);
  }
  // The file size limit lets the log grow by less than the commit needs.
  std::string reported = InChild([&](int out) {
    signal(SIGXFSZ, SIG_IGN);
    Db d(path, WalCombiningVfs());
    MakeLoggedTable(d);
    Report(out, Summary(d));
    struct stat st {};
    stat((path + "-wal").c_str(), &st);
    rlimit limit{static_cast<rlim_t>(st.st_size) + 6000, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    Report(out, RunTxn(d, Transactions()[2]) == SQLITE_OK ? "committed" : "refused");
    Report(out, Summary(d));
  });
  EXPECT_EQ(reported, before + "\nrefused\n" + before + "\n");
  Db d(path, nullptr);
  EXPECT_EQ(Summary(d), before);
  EXPECT_EQ(d.Text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace oru::store::database
