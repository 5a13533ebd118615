/*
 * Exercises the registry calls of Service through a shared fixture, using real folders and
 * settings files on disk. The fixture's callbacks record what they are given in vectors such as
 * closed_graphs_ and hot_reload_, so a test can show that a step ran, or that a failure stopped
 * before it. Tests that alter registry_open_ or launch_ do so before their first Svc() call. Many
 * check the returned error by identity or by its exact text, so rewording a message in the service
 * breaks them.
 */
#include <gtest/gtest.h>

#include "workspace/service.h"
#include "workspace/test_util.h"

namespace oru::workspace {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::ServiceTest;
using testing::WriteFile;
namespace fs = std::filesystem;

class RegistryTest : public ServiceTest {};

TEST_F(RegistryTest, NewServiceNeedsTheCodeGraphCallbacks) {
  Deps deps;
  // NewService takes its argument by value, so each call works on a copy and the same struct can
  // be filled in step by step.
  auto none = NewService(deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "workspace: CloseCodeGraph is required");
  deps.CloseCodeGraph = [](int64_t) {};
  auto half = NewService(deps);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(), "workspace: RemoveCodeGraphDatabase is required");
  deps.RemoveCodeGraphDatabase = [](const std::string&) {};
  // The two callbacks are enough: the other dependencies are still empty here, and construction
  // accepts that.
  EXPECT_TRUE(NewService(deps));
}

// Splits the calls into two groups: those that must fail with the shared error while the database
// is closed, and those that must still succeed.
TEST_F(RegistryTest, EveryOperationWaitsForTheDatabase) {
  registry_open_ = false;
  Service& s = Svc();
  // A generic lambda, because the calls return Result types with different values; it checks both
  // the identity of the error and its text.
  auto unavailable = [](const auto& r) {
    return !r && r.error().Is(ErrRegistryUnavailable()) &&
           r.error().Message() == "workspace registry is unavailable";
  };
  EXPECT_TRUE(unavailable(s.ListWorkspaces(Bg())));
  EXPECT_TRUE(unavailable(s.EnsureWorkspace(Bg(), Project("a"))));
  EXPECT_TRUE(unavailable(s.EnsureDefaultWorkspace(Bg())));
  EXPECT_TRUE(unavailable(s.ScopeFor(Bg(), "ses_1")));
  EXPECT_TRUE(unavailable(s.WorkspaceFor(Bg(), 1)));
  EXPECT_TRUE(unavailable(s.WorkspaceByPath(Bg(), Project("a"))));
  EXPECT_TRUE(unavailable(s.CheckWorkspaceForNewSession(Bg(), 1)));
  EXPECT_TRUE(unavailable(s.BindSession(Bg(), "ses_1", 1)));
  EXPECT_TRUE(unavailable(s.RenameWorkspace(Bg(), 1, "x")));
  EXPECT_TRUE(unavailable(s.SetWorkspaceCollapsed(Bg(), 1, true)));
  EXPECT_TRUE(unavailable(s.DeleteWorkspace(Bg(), 1)));

  // From here on the calls tolerate a closed registry: an empty map, two passing session checks
  // and the launch folder as root.
  auto sessions = s.SessionWorkspaces(Bg());
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  EXPECT_TRUE(s.CheckSessionWorkspace(Bg(), "ses_1"));
  EXPECT_TRUE(s.BindLaunchWorkspace(Bg(), "ses_1"));
  EXPECT_EQ(s.WorkspaceRootFor("ses_1"), launch_);
  // The DeleteWorkspace call above must have returned before it reached its callbacks.
  EXPECT_TRUE(closed_graphs_.empty());
}

TEST_F(RegistryTest, EnsureWorkspaceCreatesItsSettingsFileAndWatchesIt) {
  // The user's file has to exist before the first registration, because the new settings file
  // takes its preset from it.
  WriteFile(env_.OruHome() / "config.yaml", "security:\n  execution_preset: request-approval\n");
  auto first = Svc().EnsureWorkspace(Bg(), Project("app"));
  ASSERT_TRUE(first) << first.error().Message();
  auto [ws, created] = *first;
  EXPECT_TRUE(created);
  EXPECT_EQ(ws.title, "app");
  EXPECT_NE(ReadFile(SettingsFile(ws.id)).find("execution_preset: request-approval"),
            std::string::npos);
  // Compares the whole vector, so a second notification for the same registration would fail as
  // well.
  EXPECT_EQ(hot_reload_, std::vector<std::string>{Svc().WorkspaceConfigPath(ws.id)});

  // Known folder: not created, but a settings file that went missing comes back.
  fs::remove(SettingsFile(ws.id));
  auto again = Svc().EnsureWorkspace(Bg(), Project("app"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.id, ws.id);
  EXPECT_TRUE(fs::exists(SettingsFile(ws.id)));
}

TEST_F(RegistryTest, EnsureWorkspaceFindsTheSameFolderWrittenDifferently) {
  auto ws = Svc().EnsureWorkspace(Bg(), Project("real"));
  ASSERT_TRUE(ws);
  // The link gives the folder a second name that cleaning up the text of the path cannot resolve;
  // the file system has to be asked.
  fs::create_directory_symlink(Project("real"), projects_.Path() / "link");
  // Three spellings of one folder: a trailing slash, redundant "//./" parts and the symbolic link.
  // Each must yield the first id with created false.
  for (const std::string& other :
       {Project("real") + "/", Project("real") + "//./", (projects_.Path() / "link").string()}) {
    auto same = Svc().EnsureWorkspace(Bg(), other);
    ASSERT_TRUE(same) << other;
    EXPECT_FALSE(same->second) << other;
    EXPECT_EQ(same->first.id, ws->first.id) << other;
  }
}

TEST_F(RegistryTest, EnsureWorkspaceReportsASettingsFailureAndRepeatsTheStepLater) {
  // A plain file where the directory should go makes creating that directory fail, after the row
  // has already been written.
  WriteFile(env_.OruHome() / "workspaces", "not a folder");
  auto failed = Svc().EnsureWorkspace(Bg(), Project("app"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("create workspace directory: "))
      << failed.error().Message();
  // The settings error returns before the watcher is told, so no path without a file is handed
  // over.
  EXPECT_TRUE(hot_reload_.empty());

  fs::remove(env_.OruHome() / "workspaces");
  auto again = Svc().EnsureWorkspace(Bg(), Project("app"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->second);  // the row was written by the first call
  // This test writes no config.yaml, so there is nothing to take over and the file holds an empty
  // mapping.
  EXPECT_EQ(ReadFile(SettingsFile(again->first.id)), "{}\n");
}

TEST_F(RegistryTest, DeleteRefusesTheDefaultAndUnknownWorkspacesWithoutCallbacks) {
  auto zero = Svc().DeleteWorkspace(Bg(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "database: the default workspace cannot be deleted");
  // For an id without a row, the path lookup fails quietly and the error comes from the delete
  // itself.
  auto unknown = Svc().DeleteWorkspace(Bg(), 404);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(store::database::ErrWorkspaceNotFound()));
  // Both refusals must leave all three recorders empty, since the callbacks run after a successful
  // delete.
  EXPECT_TRUE(closed_graphs_.empty());
  EXPECT_TRUE(removed_graph_dbs_.empty());
  EXPECT_TRUE(closed_mcp_.empty());
}

TEST_F(RegistryTest, DeleteRemovesSessionsClosesServicesAndKeepsTheSettingsFolder) {
  auto ensured = Svc().EnsureWorkspace(Bg(), Project("gone"));
  ASSERT_TRUE(ensured);
  // Keeps a copy of the row, as its id and path are needed for comparison after the registry has
  // dropped it.
  const standard::Workspace ws = ensured->first;
  AddSession("ses_a", ws.id);

  ASSERT_TRUE(Svc().DeleteWorkspace(Bg(), ws.id));
  // The graph is closed by id, while its database and the MCP servers are addressed by folder.
  EXPECT_EQ(closed_graphs_, std::vector<int64_t>{ws.id});
  EXPECT_EQ(removed_graph_dbs_, std::vector<std::string>{ws.path});
  EXPECT_EQ(closed_mcp_, std::vector<std::string>{ws.path});
  EXPECT_TRUE(Svc().WorkspaceFor(Bg(), ws.id).error().Is(store::database::ErrWorkspaceNotFound()));
  auto sessions = Svc().SessionWorkspaces(Bg());
  ASSERT_TRUE(sessions);
  // The session went with its workspace; it did not fall back to the default one, which would
  // leave an entry with id 0.
  EXPECT_EQ(sessions->count("ses_a"), 0u);
  EXPECT_TRUE(fs::exists(SettingsFile(ws.id)));
}

TEST_F(RegistryTest, CheckSessionWorkspaceNamesTheOtherWorkspace) {
  auto launch = Register(launch_);
  auto other = Register(Project("other"));
  // Gives the workspace a title that differs from its folder name, so the message shows that the
  // current title is used.
  ASSERT_TRUE(Svc().RenameWorkspace(Bg(), other.id, "Billing service"));
  AddSession("ses_other", other.id);
  AddSession("ses_here", launch.id);

  auto refused = Svc().CheckSessionWorkspace(Bg(), "ses_other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "session ses_other belongs to workspace \"Billing service\"; start oru there (oru "
            "--workspace <directory>)");
  EXPECT_TRUE(Svc().CheckSessionWorkspace(Bg(), "ses_here"));
  // An empty session id passes without a lookup.
  EXPECT_TRUE(Svc().CheckSessionWorkspace(Bg(), ""));
}

// Without a row for the launch folder there is no id to compare, so even a session of another
// workspace passes.
TEST_F(RegistryTest, CheckSessionWorkspaceAllowsWhenTheLaunchFolderIsNotRegistered) {
  auto other = Register(Project("other"));
  AddSession("ses_other", other.id);
  EXPECT_TRUE(Svc().CheckSessionWorkspace(Bg(), "ses_other"));
}

TEST_F(RegistryTest, BindLaunchWorkspaceBindsOnlyToARegisteredNonDefaultFolder) {
  AddSession("ses_new", 0);
  // Unregistered launch folder: nothing happens.
  ASSERT_TRUE(Svc().BindLaunchWorkspace(Bg(), "ses_new"));
  // The session is listed under id 0, the default workspace, both before and after the call.
  EXPECT_EQ(Svc().SessionWorkspaces(Bg())->at("ses_new").id, 0);

  auto launch = Register(launch_);
  ASSERT_TRUE(Svc().BindLaunchWorkspace(Bg(), "ses_new"));
  EXPECT_EQ(Svc().SessionWorkspaces(Bg())->at("ses_new").id, launch.id);
}

// With the home folder as launch folder, the call must report success and still leave the session
// at id 0.
TEST_F(RegistryTest, BindLaunchWorkspaceAtHomeBindsNothing) {
  launch_ = env_.Home().string();
  AddSession("ses_new", 0);
  ASSERT_TRUE(Svc().BindLaunchWorkspace(Bg(), "ses_new"));
  EXPECT_EQ(Svc().SessionWorkspaces(Bg())->at("ses_new").id, 0);
  // Binding to the default workspace explicitly is refused by the repository's rules.
  auto bound = Svc().BindSession(Bg(), "ses_new", 0);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().Is(store::database::ErrWorkspaceCannotHostNewSessions()));
}

// The same session is asked for twice, with its folder deleted in between, so the root changes
// from the workspace's path to launch_.
TEST_F(RegistryTest, WorkspaceRootForFallsBackToTheLaunchFolder) {
  auto ws = Register(Project("vanishing"));
  AddSession("ses_v", ws.id);
  EXPECT_EQ(Svc().WorkspaceRootFor("ses_v"), ws.path);
  fs::remove_all(Project("vanishing"));
  EXPECT_EQ(Svc().WorkspaceRootFor("ses_v"), launch_);
  // ScopeFor still reports the reason that WorkspaceRootFor hides behind its fallback.
  EXPECT_TRUE(
      Svc().ScopeFor(Bg(), "ses_v").error().Is(store::database::ErrWorkspaceDirectoryMissing()));
}

}  // namespace
}  // namespace oru::workspace
