#include "store/database/workspace_repository.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using testing::Bg;

TEST(WorkspacePathTest, TitlesAndCanonicalForms) {
  struct Case {
    std::string path, title;
  };
  for (const auto& c : std::vector<Case>{{"/a/b/", "b"},
                                         {"/a/b//", "b"},
                                         {"/", "/"},
                                         {"", ""},
                                         {"/a/b\\", "b"},
                                         {"rel/x", "x"}}) {
    EXPECT_EQ(WorkspaceTitleOf(c.path), c.title) << c.path;
  }
  EXPECT_EQ(CanonicalWorkspacePath("   "), "");
  char tmpl[] = "/tmp/oru-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::filesystem::create_directories(root + "/real");
  std::filesystem::create_directory_symlink(root + "/real", root + "/link");
  EXPECT_EQ(CanonicalWorkspacePath(" " + root + "/link/new/../later "), root + "/real/later");
  std::filesystem::remove_all(root);
}

class WorkspaceRepositoryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = std::make_unique<WorkspaceRepository>(*db_);
  }
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(Path(rel));
    return Path(rel);
  }
  void AddSession(const std::string& id, int64_t ws = 0) {
    ASSERT_TRUE(db_->Exec(Bg(),
                          "INSERT INTO sessions (id, workspace_id, updated_at) VALUES (?, ?, ?)",
                          {id, ws, nowUTC()}));
  }

  Database* db_ = nullptr;
  std::unique_ptr<WorkspaceRepository> repo_;
};

TEST_F(WorkspaceRepositoryTest, EnsureRegistersFoldersOnce) {
  std::string dir = Dir("proj");
  auto first = repo_->EnsureWorkspace(Bg(), dir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.title, "proj");
  EXPECT_EQ(first->first.status, "active");
  auto again = repo_->EnsureWorkspace(Bg(), Path("proj/./") + "/");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.id, first->first.id);
  auto home = repo_->EnsureWorkspace(Bg(), Path("home"));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->first.id, 0);
  EXPECT_FALSE(home->second);

  { std::ofstream(Path("file.txt")) << "x"; }
  for (const std::string& bad : {Path("file.txt"), Path("missing")}) {
    auto r = repo_->EnsureWorkspace(Bg(), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrWorkspaceDirectoryMissing()));
    EXPECT_EQ(r.error().Message(), "workspace directory is missing: " + bad);
  }
  EXPECT_EQ(repo_->EnsureWorkspace(Bg(), "  ").error().Message(),
            "database: workspace path is empty");
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM workspaces"), 2);
}

TEST_F(WorkspaceRepositoryTest, RegisteringAFolderTakesItsRecordedUnboundSessions) {
  std::string dir = Dir("proj");
  AddSession("s_free");
  AddSession("s_bound", 9);
  for (const char* s : {"s_free", "s_bound"}) {
    ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO session_workspace VALUES (?, ?, '2024-01-01')",
                          {s, dir + "/"}));
  }
  auto ws = repo_->EnsureWorkspace(Bg(), dir);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->first.session_ids, std::vector<std::string>{"s_free"});
  EXPECT_EQ(Count(*db_, "SELECT workspace_id FROM sessions WHERE id = 's_bound'"), 9);
}

TEST_F(WorkspaceRepositoryTest, LookupByPathWithAndWithoutSessions) {
  std::string dir = Dir("proj");
  auto ws = repo_->EnsureWorkspace(Bg(), dir);
  ASSERT_TRUE(ws);
  AddSession("s_in", ws->first.id);
  AddSession("s_out");
  auto full = repo_->WorkspaceByPath(Bg(), dir + "/./");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->session_ids, std::vector<std::string>{"s_in"});
  auto ref = repo_->WorkspaceRefByPath(Bg(), dir + "/./");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, (WorkspaceRef{full->id, full->path}));
  for (const std::string& none : {std::string(" "), Dir("unregistered")}) {
    EXPECT_TRUE(repo_->WorkspaceByPath(Bg(), none).error().Is(ErrWorkspaceNotFound())) << none;
    EXPECT_TRUE(repo_->WorkspaceRefByPath(Bg(), none).error().Is(ErrWorkspaceNotFound())) << none;
  }
}

TEST_F(WorkspaceRepositoryTest, DeletedIdsAreNeverGivenAgain) {
  std::vector<int64_t> ids;
  for (const char* d : {"a", "b", "c", "d", "e"})
    ids.push_back(repo_->EnsureWorkspace(Bg(), Dir(d))->first.id);
  EXPECT_EQ(ids.back(), 5);
  ASSERT_TRUE(repo_->DeleteWorkspace(Bg(), 5));
  EXPECT_EQ(repo_->EnsureWorkspace(Bg(), Dir("f"))->first.id, 6);
}

TEST_F(WorkspaceRepositoryTest, ScopeFallsBackToTheHomeWorkspace) {
  AddSession("s_gone", 42);
  for (const char* s : {"", "s_unknown", "s_gone"}) {
    auto scope = repo_->Scope(Bg(), s);
    ASSERT_TRUE(scope) << s << ": " << scope.error().Message();
    EXPECT_EQ(scope->id, 0);
    EXPECT_EQ(scope->root, Path("home"));
  }
  std::string dir = Dir("proj");
  auto ws = repo_->EnsureWorkspace(Bg(), dir);
  AddSession("s_in", ws->first.id);
  EXPECT_EQ(repo_->Scope(Bg(), "s_in")->root, dir);
  std::filesystem::remove_all(dir);
  auto missing = repo_->Scope(Bg(), "s_in");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrWorkspaceDirectoryMissing()));
  EXPECT_EQ(missing.error().Message(), "workspace directory is missing: " + dir);
}

TEST_F(WorkspaceRepositoryTest, BindingSessions) {
  auto ws = repo_->EnsureWorkspace(Bg(), Dir("proj"));
  AddSession("s1");
  auto to_home = repo_->BindSession(Bg(), "s1", 0);
  ASSERT_FALSE(to_home);
  EXPECT_TRUE(to_home.error().Is(ErrWorkspaceCannotHostNewSessions()));
  EXPECT_EQ(to_home.error().Message(),
            "workspace cannot host new sessions: the default workspace is the user's home");
  EXPECT_EQ(repo_->BindSession(Bg(), "s_unknown", ws->first.id).error().Message(),
            "database: session s_unknown not found");
  EXPECT_TRUE(repo_->BindSession(Bg(), "s1", 77).error().Is(ErrWorkspaceNotFound()));
  ASSERT_TRUE(repo_->BindSession(Bg(), "s1", ws->first.id));
  auto found = repo_->WorkspaceForSession(Bg(), "s1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->id, ws->first.id);
  AddSession("s_orphan", 55);
  EXPECT_FALSE(repo_->WorkspaceForSession(Bg(), "s_orphan")->found);
  EXPECT_FALSE(repo_->WorkspaceForSession(Bg(), " ")->found);
  auto map = repo_->SessionWorkspaces(Bg());
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->contains("s1"));
  EXPECT_FALSE(map->contains("s_orphan"));
}

TEST_F(WorkspaceRepositoryTest, RenameFoldAndList) {
  auto ws = repo_->EnsureWorkspace(Bg(), Dir("proj"));
  EXPECT_EQ(repo_->RenameWorkspace(Bg(), ws->first.id, "   ").error().Message(),
            "database: workspace title is empty");
  EXPECT_TRUE(repo_->RenameWorkspace(Bg(), 99, "x").error().Is(ErrWorkspaceNotFound()));
  EXPECT_EQ(repo_->RenameWorkspace(Bg(), ws->first.id, "  Project  ")->title, "Project");
  EXPECT_TRUE(repo_->SetWorkspaceCollapsed(Bg(), ws->first.id, true)->collapsed);
  EXPECT_TRUE(repo_->SetWorkspaceCollapsed(Bg(), 99, true).error().Is(ErrWorkspaceNotFound()));
  auto list = repo_->ListWorkspaces(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 0);
  EXPECT_TRUE((*list)[1].session_ids.empty());
  EXPECT_EQ(*repo_->WorkspacePaths(Bg()), std::vector<std::string>{Path("proj")});
  EXPECT_TRUE(repo_->WorkspaceByPath(Bg(), "").error().Is(ErrWorkspaceNotFound()));
}

TEST_F(WorkspaceRepositoryTest, DeleteTakesTheSessionsWithIt) {
  auto ws = repo_->EnsureWorkspace(Bg(), Dir("proj"));
  int64_t id = ws->first.id;
  AddSession("s_in", id);
  AddSession("s_out");
  for (const char* s : {"s_in", "s_out"}) {
    ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO events (id, session_id, seq) VALUES (?, ?, 1)",
                          {std::string("e_") + s, s}));
    ASSERT_TRUE(db_->Exec(
        Bg(), "INSERT INTO session_search (text, session_id, seq) VALUES ('t', ?, 1)", {s}));
    ASSERT_TRUE(
        db_->Exec(Bg(), "INSERT INTO session_workspace VALUES (?, '/x', '2024-01-01')", {s}));
    ASSERT_TRUE(db_->Exec(Bg(),
                          "INSERT INTO session_search_backlog (session_id, from_seq) VALUES (?, 1)",
                          {s}));
  }
  EXPECT_EQ(repo_->DeleteWorkspace(Bg(), 0).error().Message(),
            "database: the default workspace cannot be deleted");
  EXPECT_TRUE(repo_->DeleteWorkspace(Bg(), 99).error().Is(ErrWorkspaceNotFound()));
  ASSERT_TRUE(repo_->DeleteWorkspace(Bg(), id));
  for (const char* table :
       {"events", "session_search", "session_workspace", "session_search_backlog"}) {
    EXPECT_EQ(
        Count(*db_, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = 's_in'"), 0)
        << table;
    EXPECT_EQ(
        Count(*db_, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = 's_out'"),
        1)
        << table;
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM sessions"), 1);
  EXPECT_TRUE(repo_->Workspace(Bg(), id).error().Is(ErrWorkspaceNotFound()));
}

TEST_F(WorkspaceRepositoryTest, DefaultWorkspaceFollowsTheHomeFolder) {
  std::string new_home = Dir("home2");
  ::setenv("HOME", new_home.c_str(), 1);
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE workspaces SET title = ' ' WHERE id = 0"));
  auto moved = repo_->EnsureDefaultWorkspace(Bg());
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->path, new_home);
  EXPECT_EQ(moved->title, "home2");
  // When another workspace holds the new home, row 0 stays where it is.
  std::string third = Dir("home3");
  ASSERT_TRUE(repo_->EnsureWorkspace(Bg(), third));
  ::setenv("HOME", third.c_str(), 1);
  EXPECT_EQ(repo_->EnsureDefaultWorkspace(Bg())->path, new_home);
  // A missing row 0 is made again.
  ASSERT_TRUE(db_->Exec(Bg(), "DELETE FROM workspaces WHERE id = 0"));
  ::setenv("HOME", Path("home").c_str(), 1);
  EXPECT_EQ(repo_->EnsureDefaultWorkspace(Bg())->path, Path("home"));
}

}  // namespace
}  // namespace oru::store::database
