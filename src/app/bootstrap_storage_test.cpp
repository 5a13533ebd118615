// The storage stage against real SQLite files: where the database lives, the maintenance under
// the data-folder lock, the orphan-artifact sweep and the separate session folder.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "app/internal/child_test_util.h"
#include "app/internal/stages.h"
#include "store/database/datadir_lock.h"
#include "store/session/lock_files.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;

// Acts as both switch and argument: in an ordinary run it is unset and LockChild.Run skips itself.
constexpr auto kLockChildEnv = "ORU_LOCK_CHILD";

// The child's side: holds the writer lock of the session named in the environment
// ("<data folder>|<session id>") until its standard input closes.
TEST(LockChild, Run) {
  const char* spec = std::getenv(kLockChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of StorageTest";
  std::string s = spec;
  auto bar = s.find('|');
  // The lock is kept in a local variable and so stays held until the process exits.
  auto lock = store::session::acquireFileLock(s.substr(0, bar), s.substr(bar + 1));
  // Exit code 3 tells the parent that the lock was not obtained.
  if (!lock || !lock->acquired) ::_exit(3);
  // std::endl flushes, so the parent waiting for "locked\n" sees the line while this process is
  // still running.
  std::cout << "locked" << std::endl;
  testing::WaitForParent();
  ::_exit(0);
}

// Runs the storage stage in a fresh home and project folder for each test. stage_ holds the
// current stage, and calling Load again plays the part of a restart on the same files.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    project_ = env_->Home() / "project";
    fs::create_directories(project_);
    home_ = env_->OruHome();
  }
  // The stage is closed while the guard still exists, because its files lie below the guard's home
  // folder.
  void TearDown() override {
    Close();
    env_.reset();
  }

  // Closes the previous stage first, so the new one opens the files as a fresh start would. After
  // a failed load stage_ stays empty.
  base::Result<storageStage> Load(config::AppConfig cfg = config::DefaultAppConfig(),
                                  BootstrapOptions o = {}) {
    Close();
    auto s = loadStorageStage(base::Context::Background(), project_.string(), home_.string(),
                              log::BaseLogger(), o, cfg);
    if (s) stage_ = *s;
    return s;
  }
  // Closes the sessions before the database they are stored in. Resetting stage_ makes a second
  // call harmless.
  void Close() {
    if (stage_.Sessions) (void)stage_.Sessions->CloseAll();
    if (stage_.Database) (void)stage_.Database->Close();
    stage_ = {};
  }
  // A folder of artifacts for a session id and a plain file beside them.
  void Artifacts(const fs::path& data, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      fs::create_directories(data / "artifacts" / id);
      std::ofstream(data / "artifacts" / id / "a.txt") << "x";
    }
    std::ofstream(data / "artifacts" / "note.txt") << "kept";
  }
  // Returns the new session's id, or an empty string after recording a test failure.
  std::string NewSession() {
    auto h = stage_.Sessions->CreateSession(base::Context::Background(), "t");
    EXPECT_TRUE(h.has_value());
    return h ? (*h)->ID().String() : "";
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path project_;
  fs::path home_;
  storageStage stage_;
};

// The first load creates the database so that a real session can exist; the maintenance of the
// second load does the sweeping. Any folder without a session row goes, whatever its name, while
// the plain file stays.
TEST_F(StorageTest, DefaultLayoutSweepsOrphanArtifacts) {
  ASSERT_TRUE(Load().has_value());
  const std::string kept = NewSession();
  Artifacts(home_, {kept, "ses_gone", "handmade"});
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(stage_.DataDir, home_.string());
  EXPECT_EQ(stage_.ConfiguredDataDir, home_.string());
  EXPECT_TRUE(fs::exists(home_ / "oru.db"));
  EXPECT_TRUE(fs::exists(home_ / "oru.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "oru.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(home_ / "artifacts" / kept));
  EXPECT_FALSE(fs::exists(home_ / "artifacts" / "ses_gone"));
  EXPECT_FALSE(fs::exists(home_ / "artifacts" / "handmade"));
  EXPECT_TRUE(fs::exists(home_ / "artifacts" / "note.txt"));
  EXPECT_TRUE(stage_.SessionPorts);
  EXPECT_TRUE(stage_.Artifacts);
}

// Another database's data folder is not this database's to judge: its sessions are not in it,
// so every artifact folder there would look orphaned.
TEST_F(StorageTest, DatabaseElsewhereNeverDeletesTheDataFoldersArtifacts) {
  testkit::TempDir other("oru-otherdb-");
  Artifacts(home_, {"ses_of_the_home_database"});
  auto cfg = config::DefaultAppConfig();
  // The query part must not end up in the file name: the lock is expected in "sub" and the mode is
  // checked on "elsewhere.db".
  cfg.database.dsn = (other.Path() / "sub" / "elsewhere.db").string() + "?_busy_timeout=5000";
  ASSERT_TRUE(Load(cfg).has_value());
  EXPECT_TRUE(fs::exists(home_ / "artifacts" / "ses_of_the_home_database"));
  EXPECT_TRUE(fs::exists(other.Path() / "sub" / "oru.lock"));
  EXPECT_FALSE(fs::exists(home_ / "oru.db"));
  struct stat st {};
  ASSERT_EQ(::stat((other.Path() / "sub" / "elsewhere.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((other.Path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The sweep shows whether maintenance ran: the orphan survives the load made while the lock is
// held and is gone after the load that follows its release.
TEST_F(StorageTest, LockHeldElsewhereSkipsMaintenance) {
  ASSERT_TRUE(Load().has_value());
  Close();
  Artifacts(home_, {"ses_gone"});
  auto held = store::database::AcquireDataDirLock(home_.string());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(Load().has_value());
  EXPECT_TRUE(fs::exists(home_ / "artifacts" / "ses_gone"));
  (void)(*held)();
  ASSERT_TRUE(Load().has_value());
  EXPECT_FALSE(fs::exists(home_ / "artifacts" / "ses_gone"));
}

// Retention spares a session whose writer lock another process holds, though it is the oldest
// of too many.
TEST_F(StorageTest, RetentionSparesSessionsInUse) {
  ASSERT_TRUE(Load().has_value());
  std::vector<std::string> ids;
  // Two more than the 50 that retention keeps. ids[0] is created first and is therefore the
  // oldest.
  for (int i = 0; i < 52; i++) ids.push_back(NewSession());
  Close();
  // Started after Close, so this process has given up its sessions before the child asks for the
  // writer lock of ids[0].
  testing::Child holder =
      testing::StartSelf("LockChild.Run", kLockChildEnv, home_.string() + "|" + ids[0]);
  ASSERT_THAT(testing::ReadUntil(holder.out, "locked\n"), ::testing::HasSubstr("locked"));
  ASSERT_TRUE(Load().has_value());
  auto exists = [&](const std::string& id) {
    return stage_.Sessions->SessionExists(base::Context::Background(), st::SessionID(id)).value();
  };
  EXPECT_TRUE(exists(ids[0]));
  int left = 0;
  for (const auto& id : ids) left += exists(id) ? 1 : 0;
  EXPECT_EQ(left, 51);  // two over the limit, one of them spared
  // Ends the child's wait. Exit code 0 confirms that it left through the normal path and not with
  // 3 for a lock it failed to get.
  testing::CloseChild(holder);
  EXPECT_EQ(testing::WaitExit(holder.pid), 0);
}

// Gives both a data folder and a session folder. The stage must report the session folder as
// DataDir and still remember the configured one.
TEST_F(StorageTest, SessionDirMovesTheSessionsDatabase) {
  testkit::TempDir sessions("oru-sessiondir-");
  const fs::path dir = sessions.Path() / "run";
  BootstrapOptions o;
  o.SessionDir = dir.string();
  auto cfg = config::DefaultAppConfig();
  // A relative folder is resolved against the project, giving project/data.
  cfg.storage.data_dir = "data";
  ASSERT_TRUE(Load(cfg, o).has_value());
  EXPECT_EQ(stage_.DataDir, dir.string());
  EXPECT_EQ(stage_.ConfiguredDataDir, (project_ / "data").string());
  EXPECT_TRUE(fs::exists(dir / "oru.db"));
  // This database exists as well, because the stage opens the configured one before it moves to
  // the session folder.
  EXPECT_TRUE(fs::exists(project_ / "data" / "oru.db"));
  const std::string id = NewSession();
  EXPECT_TRUE(
      stage_.Sessions->SessionExists(base::Context::Background(), st::SessionID(id)).value());
}

// "file" is a plain file, so no folder can be created below it and the stage fails before any
// database is opened.
TEST_F(StorageTest, UncreatableDataFolderFails) {
  std::ofstream(project_ / "file") << "x";
  auto cfg = config::DefaultAppConfig();
  cfg.storage.data_dir = "file/data";
  auto r = Load(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("create data dir: "));
}

// Compares as sets, so the order of registration does not matter, but a missing or additional
// check fails the test.
TEST(Invariants, EveryPackagesChecksAreInstalled) {
  auto registry = installedInvariants();
  auto checks = registry->Checks();
  std::set<std::string> got(checks.begin(), checks.end());
  EXPECT_EQ(got, (std::set<std::string>{
                     "agent.runtime/approval_pairing", "agent.runtime/tool_result_pairing",
                     "agent.task/task_state_contract", "store.database/durable_identity"}));
}

}  // namespace
}  // namespace oru::app
