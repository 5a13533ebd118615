#include "store/database/migrate.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "foundation/standard/ids.h"
#include "store/database/internal/migrations.h"
#include "store/database/schedule_repository.h"
#include "store/database/session_repository.h"
#include "store/database/test_util.h"
#include "store/database/workspace_repository.h"

namespace oru::store::database {
namespace {

using testing::Bg;
namespace log = foundation::log;

class MigrateTest : public testing::TempDirTest {
 protected:
  // Runs the real list up to and including version last.
  void MigrateThrough(Handle& db, int64_t last) {
    std::vector<internal::Migration> list;
    for (const auto& m : internal::migrationList()) {
      if (m.version <= last) list.push_back(m);
    }
    auto r = internal::runMigrations(db, list);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<std::string> Names(Handle& db, const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db.QueryAll(Bg(), sql);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  // The payload of a message event holding this text.
  static std::string MessageText(const std::string& t) {
    return R"({"message":{"content":[{"type":"text","text":{"text":")" + t + R"("}}]}})";
  }
  int64_t WalSize() {
    std::error_code ec;
    auto size = std::filesystem::file_size(DBPath() + "-wal", ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
};

TEST_F(MigrateTest, NewDatabaseRecordsEveryVersionInOrder) {
  Database& db = OpenDB();
  auto rows = db.QueryAll(Bg(), "SELECT version, name FROM schema_version ORDER BY rowid");
  ASSERT_TRUE(rows);
  const auto& list = internal::migrationList();
  ASSERT_EQ(rows->size(), 40u);
  ASSERT_EQ(list.size(), 40u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*rows)[i].Int(0), static_cast<int64_t>(i + 1));
    EXPECT_EQ((*rows)[i].Text(1), list[i].name);
  }
  EXPECT_EQ(list[8].name, "session_search_index");
}

TEST_F(MigrateTest, UpToDateDatabaseIsOnlyRead) {
  Database& db = OpenDB();
  ASSERT_TRUE(db.Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_EQ(WalSize(), 0);
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(WalSize(), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version"), 40);
}

TEST_F(MigrateTest, UnknownVersionsAreKeptAndMissingOnesRun) {
  Database& db = OpenDB();
  ASSERT_TRUE(db.Exec(
      Bg(), "INSERT INTO schema_version VALUES (99, 'future', '2030-01-01 00:00:00+00:00')"));
  ASSERT_TRUE(db.Exec(Bg(), "DELETE FROM schema_version WHERE version = 9"));
  ASSERT_TRUE(db.Exec(Bg(), "DROP TABLE session_search"));
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version WHERE version = 99"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version WHERE version = 9"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'session_search'"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version"), 41);
}

TEST_F(MigrateTest, SimultaneousStartsApplyEachVersionOnce) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 12;
  const size_t versions = internal::migrationList().size();
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = Path("round" + std::to_string(round));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/oru.db";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(testing::ForkChild([&] {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // every child starts when the gate closes
        auto db = Database::Open("", path, Logger());
        if (!db) {
          std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
          return 3;
        }
        auto m = Migrate(**db);
        if (!m) {
          std::fprintf(stderr, "migrate: %s\n", m.error().Message().c_str());
          return 4;
        }
        return 0;
      }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) EXPECT_EQ(testing::WaitChild(child), 0) << "round " << round;
    auto db = Database::Open("", path, Logger());
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(**db, "SELECT count(*) FROM schema_version"), static_cast<int64_t>(versions));
    EXPECT_EQ(Count(**db, "SELECT count(DISTINCT version) FROM schema_version"),
              static_cast<int64_t>(versions));
    EXPECT_EQ(Count(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'workspace_sessions'"),
              0);
    if (HasFailure()) break;
  }
}

TEST_F(MigrateTest, EachStepRunsOnTheSchemaOfThePreviousOne) {
  Database& db = OpenDB(false);
  for (const auto& m : internal::migrationList()) {
    MigrateThrough(db, m.version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version"), m.version) << m.name;
  }
  ASSERT_TRUE(Migrate(db));
  // The same schema as a file migrated in one go.
  auto schema = [&](Handle& h) {
    return Names(h,
                 "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                 "ORDER BY type, name");
  };
  auto fresh = Database::Open("", Path("fresh.db"), Logger());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(Migrate(**fresh));
  EXPECT_EQ(schema(db), schema(**fresh));
}

// A file on which the schedules migration ran before the run owner existed.
TEST_F(MigrateTest, RunOwnerReachesFilesWhereTheSchedulesMigrationRan) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 35);
  EXPECT_FALSE(*HasColumn(db, Bg(), "schedule_runs", "owner"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO schedule_runs (id, schedule_id, slot_key, trigger, "
                      "scheduled_for, status, created_at) VALUES ('old', 'sch', 'k', 'cron', "
                      "'2024-01-01 00:00:00+00:00', 'running', '2024-01-01 00:00:00+00:00')"));
  ASSERT_TRUE(Migrate(db));
  ScheduleRepository repo(db);
  database::Run run;
  run.ID = "new";
  run.ScheduleID = "sch";
  run.SlotKey = "k2";
  run.Trigger = "cron";
  run.ScheduledFor = base::Now();
  run.Status = std::string(kRunQueued);
  auto created = repo.CreateRun(Bg(), run);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);
  // The row from before the column has no owner: its process is gone.
  auto interrupted = repo.MarkInterrupted(Bg(), base::Now() + std::chrono::hours(1));
  ASSERT_TRUE(interrupted) << interrupted.error().Message();
  EXPECT_EQ(*interrupted, 1);
}

TEST_F(MigrateTest, FailedStepLeavesNothingAndStopsTheList) {
  Database& db = OpenDB(false);
  std::vector<internal::Migration> list = {
      {1, "first",
       [](Handle& tx) -> base::Result<void> {
         if (auto r = tx.Exec(Bg(), "CREATE TABLE one (x)"); !r) return r.error();
         return base::Ok();
       }},
      {2, "second",
       [](Handle& tx) -> base::Result<void> {
         if (auto r = tx.Exec(Bg(), "CREATE TABLE two (x)"); !r) return r.error();
         return base::Error::New("step broke");
       }},
      {3, "third",
       [](Handle& tx) -> base::Result<void> {
         if (auto r = tx.Exec(Bg(), "CREATE TABLE three (x)"); !r) return r.error();
         return base::Ok();
       }},
  };
  auto r = internal::runMigrations(db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "database: migration 002_second: step broke");
  EXPECT_EQ(Names(db, "SELECT name FROM sqlite_master WHERE name IN ('one', 'two', 'three')"),
            std::vector<std::string>{"one"});
  EXPECT_EQ(Count(db, "SELECT count(*) FROM schema_version"), 1);
}

TEST_F(MigrateTest, SessionSchemaConstraints) {
  Database& db = OpenDB();
  auto ev = [&](const char* id, const char* session, int seq) {
    return db.Exec(Bg(), "INSERT INTO events (id, session_id, seq) VALUES (?, ?, ?)",
                   {id, session, seq});
  };
  EXPECT_TRUE(ev("e1", "s", 1));
  EXPECT_TRUE(ev("e2", "s", 2));
  EXPECT_TRUE(ev("e4", "s", 4));
  EXPECT_FALSE(ev("e5", "s", 2));      // same number in one session
  EXPECT_FALSE(ev("e1", "other", 1));  // same id anywhere
  auto br = [&](const char* session, const char* id, const char* name) {
    return db.Exec(Bg(), "INSERT INTO branches (session_id, id, name) VALUES (?, ?, ?)",
                   {session, id, name});
  };
  EXPECT_TRUE(br("s", "main", "main"));
  EXPECT_FALSE(br("s", "br_2", "main"));
  EXPECT_TRUE(br("t", "main", "main"));
  auto node = [&](const char* session, const char* id) {
    return db.Exec(Bg(), "INSERT INTO nodes (session_id, id) VALUES (?, ?)", {session, id});
  };
  EXPECT_TRUE(node("s", "n1"));
  EXPECT_TRUE(node("t", "n1"));
  EXPECT_FALSE(node("s", "n1"));
  EXPECT_TRUE(db.Exec(Bg(), "INSERT INTO session_workspace VALUES ('s', '/w', '2024-01-01')"));
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO session_workspace VALUES ('s', '/x', '2024-01-01')"));
}

TEST_F(MigrateTest, RerunnableStepsChangeNothing) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 37);
  auto event_indexes = [&] {
    return Names(db,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'events' AND "
                 "name LIKE 'idx_events_session_%' ORDER BY name");
  };
  auto before = event_indexes();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(db.Transaction(Bg(), internal::migrateEventProjectionIndexes));
  ASSERT_TRUE(db.Transaction(Bg(), internal::migrateEventProjectionIndexes));
  EXPECT_EQ(event_indexes(), before);
  ASSERT_TRUE(db.Exec(Bg(), "DROP INDEX idx_events_session_node"));
  ASSERT_TRUE(db.Transaction(Bg(), internal::migrateEventProjectionIndexes));
  EXPECT_EQ(event_indexes(), before);
  auto columns = Names(db, "SELECT name FROM pragma_table_info('sessions')");
  ASSERT_TRUE(db.Transaction(Bg(), internal::migrateSessionDelegationDepth));
  ASSERT_TRUE(db.Transaction(Bg(), internal::migrateSessionSearchIndex));
  EXPECT_EQ(Names(db, "SELECT name FROM pragma_table_info('sessions')"), columns);
}

// A file whose log and nodes were written under the earlier indexes.
TEST_F(MigrateTest, AppendIndexTrimKeepsTheLogReadable) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 37);
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO events (id, session_id, seq, type, payload, timestamp) VALUES "
                      "('e1', 's', 1, 'tool_execution_failed', '{\"call_id\":\"c1\"}', "
                      "'2024-01-01 00:00:00+00:00')"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO nodes (session_id, id, parent_id) VALUES ('s', 'n', '')"));
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(Names(db,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('events', "
                  "'nodes') AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_events_session_branch", "idx_events_session_node",
                                      "idx_events_type", "uniq_events_session_seq"}));
  EXPECT_EQ(Count(db, "SELECT count(*) FROM events WHERE session_id = 's' AND seq = 1"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM tool_errors WHERE call_id = 'c1'"), 1);
  // The view's failed runs are found through the index that is left.
  auto detail = db.QueryAll(
      Bg(), "EXPLAIN QUERY PLAN SELECT id FROM events WHERE type = 'tool_execution_failed'");
  ASSERT_TRUE(detail && !detail->empty());
  EXPECT_NE(detail->back().Text(3).find("idx_events_type"), std::string::npos)
      << detail->back().Text(3);
}

// A file whose search rows were all written by the appends themselves.
TEST_F(MigrateTest, SearchRowsOfEarlierAppendsStayFoundAfterTheMarksArrive) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 38);
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id, title) VALUES ('s', 'S')"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO events (id, session_id, seq, type, durability, payload) VALUES "
                      "('e1', 's', 1, 'user_message_committed', 'durable', ?)",
                      {MessageText("epsilon old")}));
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO session_search (rowid, text, session_id, seq, kind, ts, "
                      "workspace) SELECT rowid, 'epsilon old', 's', 1, type, 0, '' FROM events"));
  ASSERT_TRUE(Migrate(db));
  auto repo = NewSessionRepository(db);
  ASSERT_TRUE(repo->AppendEvent(
      Bg(), testing::Event("s", 2, "user_message_committed", MessageText("epsilon new"))));
  auto hits = repo->SearchSessions(Bg(), "epsilon", "", "", 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(hits->size(), 2u);
}

// A file whose appends marked each event for search on its own: the marked events of every
// session are still indexed after the marks become one row per session.
TEST_F(MigrateTest, EventsMarkedForSearchOneByOneAreStillIndexed) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 39);
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id, title) VALUES ('a', 'A'), ('b', 'B')"));
  struct Stored {
    const char* session;
    int seq;
    const char* word;
    bool marked;
  };
  for (const Stored& e : std::vector<Stored>{{"a", 1, "zeta", false},
                                             {"a", 2, "zeta", true},
                                             {"a", 3, "zeta", true},
                                             {"b", 1, "zeta", true}}) {
    ASSERT_TRUE(db.Exec(Bg(),
                        "INSERT INTO events (id, session_id, seq, type, durability, payload) "
                        "VALUES (?, ?, ?, 'user_message_committed', 'durable', ?)",
                        {std::string(e.session) + std::to_string(e.seq), e.session, e.seq,
                         MessageText(e.word)}));
    if (e.marked) {
      ASSERT_TRUE(db.Exec(Bg(),
                          "INSERT INTO session_search_pending (event_rowid, session_id) VALUES "
                          "(last_insert_rowid(), ?)",
                          {e.session}));
    } else {
      ASSERT_TRUE(db.Exec(Bg(),
                          "INSERT INTO session_search (rowid, text, session_id, seq, kind, ts, "
                          "workspace) VALUES (last_insert_rowid(), ?, ?, ?, "
                          "'user_message_committed', 0, '')",
                          {e.word, e.session, e.seq}));
    }
  }
  ASSERT_TRUE(Migrate(db));
  EXPECT_FALSE(*ObjectExists(db, Bg(), "table", "session_search_pending"));
  EXPECT_EQ(Names(db, "SELECT session_id || ':' || from_seq FROM session_search_backlog ORDER BY "
                      "session_id"),
            (std::vector<std::string>{"a:2", "b:1"}));
  auto repo = NewSessionRepository(db);
  auto hits = repo->SearchSessions(Bg(), "zeta", "", "", 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(hits->size(), 4u);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM session_search"), 4);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM session_search_backlog"), 0);
}

TEST_F(MigrateTest, ToolErrorsViewJoinsResultsByCallID) {
  Database& db = OpenDB();
  auto add = [&](const char* id, const char* session, int seq, const char* type,
                 const char* payload) {
    ASSERT_TRUE(db.Exec(Bg(),
                        "INSERT INTO events (id, session_id, seq, type, payload, timestamp) "
                        "VALUES (?, ?, ?, ?, ?, '2024-01-01 00:00:00+00:00')",
                        {id, session, seq, type, BlobRef{payload}}));
  };
  add("f1", "s1", 1, "tool_execution_failed", R"({"call_id":"c1","tool_name":"shell"})");
  add("f2", "s1", 2, "tool_execution_failed", R"({"call_id":"c2","tool_name":"read"})");
  add("r1", "s1", 3, "tool_result_committed",
      R"({"call_id":"c2","content":[{"type":"text","text":{"text":"boom"}}],"metadata":{"nested_of":"x"}})");
  add("r2", "s2", 1, "tool_result_committed", R"({"call_id":"c2","content":[]})");
  auto rows = db.QueryAll(
      Bg(), "SELECT call_id, tool_name, error, nested_of FROM tool_errors ORDER BY call_id, error");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Text(0), "c1");
  EXPECT_TRUE((*rows)[0].IsNull(2));
  EXPECT_TRUE((*rows)[0].IsNull(3));
  EXPECT_EQ((*rows)[2].Text(2), "boom");
  EXPECT_EQ((*rows)[2].Text(3), "x");
}

// Memory schema.

TEST_F(MigrateTest, MemoryRevisionsFollowEvidenceChanges) {
  Database& db = OpenDB();
  auto global = [&] {
    return Count(db, "SELECT revision FROM memory_evidence_revision WHERE id = 1");
  };
  auto project = [&](const char* p) {
    return Count(db,
                 "SELECT COALESCE((SELECT revision FROM memory_project_evidence_revision WHERE "
                 "scope_id = ?), 0)",
                 {p});
  };
  EXPECT_EQ(Count(db, "SELECT count(*) FROM memory_evidence_revision"), 1);
  EXPECT_EQ(global(), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM memory_project_evidence_revision"), 0);
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO memory_evidence_revision VALUES (2, 0)"));

  ASSERT_TRUE(
      db.Exec(Bg(),
              "INSERT INTO memory_stage1_outputs (source_id, project_id, raw_memory, "
              "search_text, selected_for_phase2) VALUES ('src', 'p', 'raw', 'alpha beta', 1)"));
  EXPECT_EQ(global(), 1);
  EXPECT_EQ(project("p"), 1);
  ASSERT_TRUE(
      db.Exec(Bg(), "INSERT INTO memory_phase2_selections VALUES ('p', 'src', 1, '2024-01-01')"));

  // Usage bookkeeping changes no revision and keeps selections.
  ASSERT_TRUE(
      db.Exec(Bg(), "UPDATE memory_stage1_outputs SET usage_count = 3, last_usage = '2024-01-02'"));
  EXPECT_EQ(global(), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM memory_phase2_selections"), 1);
  // Withdrawing the selection counts and drops the source's selections; selecting does not.
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memory_stage1_outputs SET selected_for_phase2 = 0"));
  EXPECT_EQ(global(), 2);
  EXPECT_EQ(project("p"), 2);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM memory_phase2_selections"), 0);
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memory_stage1_outputs SET selected_for_phase2 = 1"));
  EXPECT_EQ(global(), 2);
  // Moving between projects raises both once.
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memory_stage1_outputs SET project_id = 'q'"));
  EXPECT_EQ(global(), 3);
  EXPECT_EQ(project("p"), 3);
  EXPECT_EQ(project("q"), 1);
  ASSERT_TRUE(db.Exec(Bg(), "DELETE FROM memory_stage1_outputs"));
  EXPECT_EQ(global(), 4);
  EXPECT_EQ(project("q"), 2);
}

TEST_F(MigrateTest, MemorySearchMirrorsBeliefsAndEvidence) {
  Database& db = OpenDB();
  auto matches = [&](const char* q) {
    return Count(db, "SELECT count(*) FROM memory_search_fts WHERE memory_search_fts MATCH ?", {q});
  };
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO memory_claims (id, project_id, statement, subject, detail) "
                      "VALUES ('c1', 'p', 'likes tea', 'owner', 'green')"));
  EXPECT_EQ(Count(db,
                  "SELECT count(*) FROM memory_search_docs WHERE kind = 'claim' AND body = 'likes "
                  "tea owner green'"),
            1);
  EXPECT_EQ(matches("green"), 1);
  int64_t doc = Count(db, "SELECT doc_id FROM memory_search_docs WHERE ref_id = 'c1'");
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memory_claims SET status = 'active'"));
  EXPECT_EQ(Count(db, "SELECT doc_id FROM memory_search_docs WHERE ref_id = 'c1'"), doc);
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memory_claims SET detail = 'black'"));
  EXPECT_EQ(matches("green"), 0);
  EXPECT_EQ(matches("black"), 1);
  ASSERT_TRUE(db.Exec(Bg(), "DELETE FROM memory_claims"));
  EXPECT_EQ(matches("black"), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM memory_search_docs"), 0);
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO memory_claims (id) VALUES ('no statement')"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO memory_jobs (kind, job_key) VALUES ('k', 'j')"));
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO memory_jobs (kind, job_key) VALUES ('k', 'j')"));
}

TEST_F(MigrateTest, UpgradeBackfillsEvidenceSearchText) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 18);
  // An older evidence table: the structured columns are missing.
  ASSERT_TRUE(db.Exec(Bg(), "DROP TABLE memory_stage1_outputs"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "CREATE TABLE memory_stage1_outputs (source_id text PRIMARY KEY, project_id "
                      "text, raw_memory text, rollout_summary text, rollout_slug text, "
                      "source_updated_at integer NOT NULL DEFAULT 0, selected_for_phase2 numeric "
                      "NOT NULL DEFAULT false, invalidated BOOLEAN NOT NULL DEFAULT 0, updated_at "
                      "datetime, generated_at datetime)"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "INSERT INTO memory_stage1_outputs (source_id, project_id, raw_memory, "
                      "rollout_summary, rollout_slug) VALUES ('a', 'p', ' raw ', NULL, 'slug')"));
  ASSERT_TRUE(Migrate(db));
  auto row = db.QueryRow(Bg(), "SELECT search_text, experiences_json FROM memory_stage1_outputs");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).Text(0), "raw   slug");
  EXPECT_EQ((**row).Text(1), "[]");
  EXPECT_EQ(
      Count(db, "SELECT count(*) FROM memory_search_fts WHERE memory_search_fts MATCH 'slug'"), 1);
}

// Workspace migrations.

TEST_F(MigrateTest, NewDatabaseHasOnlyTheDefaultWorkspace) {
  Database& db = OpenDB();
  auto rows = db.QueryAll(Bg(), "SELECT id, path, title, status, collapsed FROM workspaces");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Int(0), 0);
  EXPECT_EQ((*rows)[0].Text(1), DefaultWorkspacePath());
  EXPECT_EQ((*rows)[0].Text(2), "home");
  EXPECT_EQ((*rows)[0].Text(3), "active");
  EXPECT_EQ((*rows)[0].Int(4), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'workspace_sessions'"), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM workspace_sessions_legacy"), 0);
}

TEST_F(MigrateTest, TextIdentitiesAreRenumbered) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 10);
  std::filesystem::create_directories(Path("w1"));
  std::filesystem::create_directories(Path("w2"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "CREATE TABLE workspaces (id text PRIMARY KEY, path text, title text, status "
                      "text, collapsed numeric NOT NULL DEFAULT false, created_at datetime, "
                      "updated_at datetime)"));
  ASSERT_TRUE(db.Exec(Bg(), "CREATE UNIQUE INDEX idx_workspaces_path ON workspaces(path)"));
  ASSERT_TRUE(db.Exec(Bg(),
                      "CREATE TABLE workspace_sessions (workspace_id text, session_id text, "
                      "position integer NOT NULL DEFAULT 0, created_at datetime, PRIMARY KEY "
                      "(workspace_id, session_id))"));
  const std::string home = Path("home");
  auto ws = [&](const char* id, std::string path, const char* title, bool collapsed,
                const char* created) {
    ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO workspaces VALUES (?, ?, ?, 'old', ?, ?, ?)",
                        {id, path, title, collapsed, created ? Arg(created) : Arg(nullptr),
                         created ? Arg(created) : Arg(nullptr)}));
  };
  ws("blank", "  ", "b", false, "2024-01-01 00:00:00+00:00");
  ws("home", home + "/./", "My home", true, "2023-01-01 00:00:00+00:00");
  ws("late", Path("w1"), "", false, "2024-03-01 00:00:00+00:00");
  ws("early", Path("w2"), "Two", false, "2024-02-01 00:00:00+00:00");
  for (const char* id : {"blank", "home", "late", "early"}) {
    ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id) VALUES (?)", {std::string("s_") + id}));
    ASSERT_TRUE(db.Exec(Bg(),
                        "INSERT INTO workspace_sessions (workspace_id, session_id) VALUES (?, ?)",
                        {id, std::string("s_") + id}));
  }
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id, workspace_id) VALUES ('s_bound', 5)"));
  for (int64_t v : {11, 12, 13}) {
    ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO schema_version VALUES (?, 'x', '2024-01-01')", {v}));
  }
  auto r = Migrate(db);
  ASSERT_TRUE(r) << r.error().Message();
  auto rows =
      db.QueryAll(Bg(), "SELECT id, path, title, collapsed, status FROM workspaces ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Text(1), DefaultWorkspacePath());
  EXPECT_EQ((*rows)[0].Text(2), "My home");
  EXPECT_EQ((*rows)[0].Int(3), 1);
  EXPECT_EQ((*rows)[1].Text(1), Path("w2"));
  EXPECT_EQ((*rows)[1].Int(0), 1);
  EXPECT_EQ((*rows)[2].Text(1), Path("w1"));
  EXPECT_EQ((*rows)[2].Text(2), "");  // only the home row gets a title made up
  for (const auto& row : *rows) EXPECT_EQ(row.Text(4), "active");
  auto binding = [&](const char* s) {
    return Count(db, "SELECT workspace_id FROM sessions WHERE id = ?", {s});
  };
  EXPECT_EQ(binding("s_blank"), 0);
  EXPECT_EQ(binding("s_home"), 0);
  EXPECT_EQ(binding("s_early"), 1);
  EXPECT_EQ(binding("s_late"), 2);
  EXPECT_EQ(binding("s_bound"), 5);
  // Ids keep growing past the renumbered rows.
  WorkspaceRepository repo(db);
  std::filesystem::create_directories(Path("w3"));
  auto made = repo.EnsureWorkspace(Bg(), Path("w3"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.id, 3);
}

TEST_F(MigrateTest, RecordedFolderThatVanishedIsLoggedAndSkipped) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 10);
  std::filesystem::create_directories(Path("kept"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id) VALUES ('s1'), ('s2')"));
  ASSERT_TRUE(db.Exec(
      Bg(), "INSERT INTO session_workspace VALUES ('s1', ?, '2024-01-01'), ('s2', ?, '2024-01-01')",
      {Path("gone"), Path("kept")}));
  log::BaseLogger before = log::Default();
  log::SetDefault(Logger());
  auto r = Migrate(db);
  log::SetDefault(before);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Count(db, "SELECT count(*) FROM workspaces WHERE path = ?", {Path("gone")}), 0);
  EXPECT_EQ(Count(db, "SELECT workspace_id FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(Count(db, "SELECT workspace_id FROM sessions WHERE id = 's2'"), 1);
  auto warn = capture_->Find("recorded workspace folder is missing; skipped");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::AttrValue(*warn, "path")->str(), Path("gone"));
}

TEST_F(MigrateTest, RecordedFoldersBecomeWorkspacesAndTakeTheirSessions) {
  Database& db = OpenDB(false);
  MigrateThrough(db, 10);
  std::filesystem::create_directories(Path("proj"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO sessions (id) VALUES ('s1')"));
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO session_workspace VALUES ('s1', ?, '2024-01-01')",
                      {Path("proj") + "/"}));
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(Count(db, "SELECT workspace_id FROM sessions WHERE id = 's1'"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM workspaces WHERE path = ?", {Path("proj")}), 1);
}

}  // namespace
}  // namespace oru::store::database
