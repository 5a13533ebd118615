#include "store/database/retention.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "foundation/fsstore/fsstore.h"
#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using namespace std::chrono_literals;
using testing::Bg;

// Sessions this process has open, plus any whose writer lock file someone holds.
class FakeSessionUse : public SessionUseChecker {
 public:
  explicit FakeSessionUse(std::string locks_dir) : locks_dir_(std::move(locks_dir)) {}
  std::set<std::string> open;

  bool SessionInUse(std::string_view id) override {
    if (open.contains(std::string(id))) return true;
    std::string path = locks_dir_ + "/" + std::string(id) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    bool held = ::fcntl(fd, F_OFD_SETLK, &fl) != 0;
    ::close(fd);  // closing the description drops a lock we took
    return held;
  }

 private:
  std::string locks_dir_;
};

class RetentionTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
  }
  // A session with one row in each of its tables, last updated at updated.
  void AddSession(Handle& h, const std::string& id, base::TimePoint updated) {
    ASSERT_TRUE(h.Exec(Bg(), "INSERT INTO sessions (id, created_at, updated_at) VALUES (?, ?, ?)",
                       {id, updated, updated}));
    ASSERT_TRUE(
        h.Exec(Bg(), "INSERT INTO events (id, session_id, seq) VALUES (?, ?, 1)", {"e_" + id, id}));
    ASSERT_TRUE(h.Exec(Bg(), "INSERT INTO nodes (session_id, id) VALUES (?, 'n')", {id}));
    ASSERT_TRUE(h.Exec(
        Bg(), "INSERT INTO branches (session_id, id, name) VALUES (?, 'main', 'main')", {id}));
    ASSERT_TRUE(h.Exec(Bg(), "INSERT INTO session_checkpoints (session_id) VALUES (?)", {id}));
    ASSERT_TRUE(h.Exec(
        Bg(), "INSERT INTO session_search (text, session_id, seq) VALUES ('x', ?, 1)", {id}));
    ASSERT_TRUE(h.Exec(Bg(), "INSERT INTO session_workspace VALUES (?, '/w', ?)", {id, updated}));
    ASSERT_TRUE(h.Exec(Bg(),
                       "INSERT INTO session_search_backlog (session_id, from_seq) VALUES (?, 1)",
                       {id}));
  }
  bool Exists(const std::string& id) {
    return Count(*db_, "SELECT count(*) FROM sessions WHERE id = ?", {id}) == 1;
  }
  void AddOutput(const std::string& id, base::TimePoint generated, bool selected = false) {
    ASSERT_TRUE(db_->Exec(Bg(),
                          "INSERT INTO memory_stage1_outputs (source_id, project_id, generated_at, "
                          "selected_for_phase2) VALUES (?, 'p', ?, ?)",
                          {id, generated, selected}));
  }
  void AddJob(const std::string& source, const std::string& status) {
    ASSERT_TRUE(db_->Exec(
        Bg(), "INSERT INTO memory_jobs (kind, job_key, status) VALUES ('memory_stage1', ?, ?)",
        {source, status}));
  }

  Database* db_ = nullptr;
  base::TimePoint now_ = nowUTC();
};

TEST_F(RetentionTest, NoRuleNoWork) {
  AddSession(*db_, "old", now_ - 1000h);
  RetentionPolicy p;
  p.Vacuum = VacuumMode::kFull;
  auto r = db_->Prune(Bg(), p);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.report, RetentionReport{});
  EXPECT_FALSE(capture_->Find("db_prune"));
  EXPECT_TRUE(Exists("old"));
  EXPECT_EQ(Prune(nullptr, Bg(), p).error->Message(), "database: prune requires an open database");
  EXPECT_EQ(String(VacuumMode::kIncremental), "incremental");
  EXPECT_EQ(String(static_cast<VacuumMode>(7)), "unknown");
}

TEST_F(RetentionTest, CountRuleSparesTiesWithTheBoundary) {
  for (int i = 0; i < 49; ++i)
    AddSession(*db_, "s" + std::to_string(100 + i), now_ - std::chrono::minutes(i));
  // The 50th and 51st newest share their update time.
  AddSession(*db_, "tie_a", now_ - 60min);
  AddSession(*db_, "tie_b", now_ - 60min);
  for (int i = 0; i < 9; ++i)
    AddSession(*db_, "old" + std::to_string(i), now_ - 100h - std::chrono::minutes(i));
  RetentionPolicy p;
  p.MaxSessions = 50;
  auto r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.report.SessionsDeleted, 9);
  EXPECT_EQ(r.report.EventsDeleted, 9);
  EXPECT_EQ(r.report.NodesDeleted, 9);
  EXPECT_EQ(r.report.BranchesDeleted, 9);
  EXPECT_EQ(r.report.CheckpointsDeleted, 9);
  EXPECT_TRUE(Exists("tie_a"));
  EXPECT_TRUE(Exists("tie_b"));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 51);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_workspace"), 51);
  auto again = db_->Prune(Bg(), p);
  EXPECT_EQ(again.report.SessionsDeleted, 0);
  auto rec = capture_->Records();
  EXPECT_EQ(rec.back().message, "db_prune");
  EXPECT_EQ(rec.back().level, foundation::log::Level::kDebug);
}

TEST_F(RetentionTest, AgeRuleKeepsListedAndInUseSessions) {
  for (const char* id : {"idle", "kept", "open_here", "locked_elsewhere"})
    AddSession(*db_, id, now_ - 3000h);
  AddSession(*db_, "fresh", now_);
  // Another process holds the writer lock of one session.
  std::string locks = DataDir() + "/locks";
  std::filesystem::create_directories(locks);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = testing::ForkChild([&] {
    auto lock = foundation::fsstore::AcquireLock(Bg(), locks + "/locked_elsewhere.lock");
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  FakeSessionUse in_use(locks);
  in_use.open.insert("open_here");
  RetentionPolicy p;
  p.MaxSessions = 50;
  p.MaxAge = 90 * 24h;
  p.KeepSessions = {"kept"};
  p.SessionsInUse = &in_use;
  auto r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.report.SessionsDeleted, 1);
  EXPECT_FALSE(Exists("idle"));
  for (const char* id : {"kept", "open_here", "locked_elsewhere", "fresh"})
    EXPECT_TRUE(Exists(id)) << id;

  // Once the other process ends, its session may go.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  EXPECT_EQ(testing::WaitChild(child), 0);
  r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.report.SessionsDeleted, 1);
  EXPECT_FALSE(Exists("locked_elsewhere"));
  auto rec = capture_->Find("db_prune");
  ASSERT_TRUE(rec);
  EXPECT_EQ(testing::AttrValue(*rec, "retain_age")->str(), "2160h0m0s");
}

TEST_F(RetentionTest, ManySessionsGoInChunks) {
  ASSERT_TRUE(db_->Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
    for (int i = 0; i < 1200; ++i) AddSession(tx, "s" + std::to_string(10000 + i), now_ - 5000h);
    return base::Ok();
  }));
  RetentionPolicy p;
  p.MaxAge = 24h;
  p.Vacuum = VacuumMode::kIncremental;
  auto r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.report.SessionsDeleted, 1200);
  EXPECT_EQ(r.report.EventsDeleted, 1200);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search_backlog"), 0);
  EXPECT_GT(r.report.FreedBytes, 0);
  EXPECT_GT(r.report.ReclaimedBytes, 0);
  EXPECT_TRUE(r.report.Vacuumed);
  auto vac = capture_->Find("db_vacuum");
  ASSERT_TRUE(vac);
  EXPECT_EQ(testing::AttrValue(*vac, "vacuum")->str(), "incremental");
}

TEST_F(RetentionTest, Stage1OutputsNeedBothRulesAndSpareWorkInProgress) {
  RetentionPolicy p;
  p.MaxStage1Outputs = 3;
  p.MaxStage1Age = 24h;
  // Fewer outputs than the limit: nothing goes, however old.
  AddOutput("a", now_ - 1000h);
  AddOutput("b", now_ - 1000h);
  auto r = db_->Prune(Bg(), p);
  EXPECT_EQ(r.report.Stage1OutputsDeleted, 0);
  AddOutput("c", now_ - 999h, /*selected=*/true);
  AddOutput("d", now_ - 998h);
  AddOutput("e", now_ - 1h);
  AddOutput("f", now_ - 1h);
  AddOutput("g", now_ - 1h);
  AddJob("a", "running");
  AddJob("b", "succeeded");
  AddJob("d", "pending");
  r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  // Outside the newest three and older than a day: a, b, c, d; a's job runs, c is selected,
  // d's job waits.
  EXPECT_EQ(r.report.Stage1OutputsDeleted, 1);
  EXPECT_EQ(r.report.MemoryJobsDeleted, 1);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM memory_stage1_outputs WHERE source_id = 'b'"), 0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM memory_search_docs WHERE ref_id = 'b'"), 0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM memory_stage1_outputs"), 6);
}

TEST_F(RetentionTest, FullVacuumYieldsToAReader) {
  for (int i = 0; i < 200; ++i) AddSession(*db_, "s" + std::to_string(i), now_ - 5000h);
  auto reader_db = Database::Open("", DBPath(), Logger());
  ASSERT_TRUE(reader_db);
  auto reader = (*reader_db)->AcquireConn(Bg());
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec(Bg(), "BEGIN"));
  ASSERT_EQ(Count(**reader, "SELECT count(*) FROM sessions"), 200);

  RetentionPolicy p;
  p.MaxAge = 24h;
  p.Vacuum = VacuumMode::kFull;
  auto r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.report.SessionsDeleted, 200);
  EXPECT_FALSE(r.report.Vacuumed);
  EXPECT_EQ(r.report.VacuumNote.rfind(
                "full vacuum skipped: another connection still holds a read snapshot", 0),
            0u)
      << r.report.VacuumNote;
  EXPECT_NE(r.report.VacuumNote.find("; ran incremental instead"), std::string::npos);
  ASSERT_TRUE((*reader)->Exec(Bg(), "COMMIT"));
  // The probe gave its connection its busy timeout back.
  std::vector<std::unique_ptr<PooledConn>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::move(*db_->AcquireConn(Bg())));
  for (auto& conn : conns) EXPECT_EQ(Count(*conn, "PRAGMA busy_timeout"), 15000);
  conns.clear();

  for (int i = 0; i < 50; ++i) AddSession(*db_, "t" + std::to_string(i), now_ - 5000h);
  r = db_->Prune(Bg(), p);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.report.Vacuumed);
  EXPECT_EQ(r.report.VacuumNote, "");
  EXPECT_GE(r.report.ReclaimedBytes, 0);
}

}  // namespace
}  // namespace oru::store::database
