/*
 * Checks how a subagent's session is tied to a git worktree, mostly against a real repository set
 * up in a project folder. The first group of tests asks the service which folder a child session
 * executes in, as remembered and durable worktree paths come and go. The second drives Worktrees
 * through create, change check, merge and remove for a parent session that its fixture registers,
 * with tests altering cfg_ and maximum_ before a call to steer the outcome. The last test covers
 * the textual path containment on its own, without a service.
 */
#include "workspace/worktrees.h"

#include <gtest/gtest.h>

#include "foundation/orupath/path.h"
#include "platform/gitworktree/test_util.h"
#include "workspace/test_util.h"

namespace oru::workspace {
namespace {

using testing::Bg;
using testing::ServiceTest;
using testing::WriteFile;
namespace fs = std::filesystem;
namespace gittest = platform::gitworktree::testing;

// Both optionals, the scope and the isolation inside it, have to be emplaced before anything is
// written through them. Only the mode and the path are filled in.
standard::RuntimeProjection WithWorktree(const std::string& path) {
  standard::RuntimeProjection p;
  p.subagent_scope.emplace();
  p.subagent_scope->isolation.emplace();
  p.subagent_scope->isolation->mode = standard::kIsolationWorktree;
  p.subagent_scope->isolation->worktree_path = path;
  return p;
}

class WorktreeScopeTest : public ServiceTest {};

// The root is looked up in a fixed order: the remembered path first, then the path in the
// session's projection, then the workspace folder. The workspace id stays the same whichever
// folder wins.
TEST_F(WorktreeScopeTest, ScopeFollowsTheRememberedThenTheDurableWorktree) {
  auto ws = Register(Project("w"));
  AddSession("ses_child", ws.id);
  auto scope = Svc().ExecutionScopeFor("ses_child");
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_EQ(*scope, (standard::WorkspaceScope{ws.id, ws.path}));

  Svc().RememberWorktree("ses_child", "/trees/one");
  Svc().RememberWorktree("ses_child", "   ");  // ignored: keeps the earlier folder
  EXPECT_EQ(Svc().ExecutionScopeFor("ses_child")->root, "/trees/one");
  EXPECT_EQ(Svc().ExecutionScopeFor("ses_child")->workspace_id, ws.id);

  // The two paths differ on purpose: "/trees/one" still wins while it is remembered, and the
  // durable path shows through only after ForgetWorktree.
  sessions_->projections["ses_child"] = WithWorktree("/trees/durable");
  EXPECT_EQ(Svc().WorktreePathFor("ses_child"), "/trees/one");
  Svc().ForgetWorktree("ses_child");
  EXPECT_EQ(Svc().ExecutionScopeFor("ses_child")->root, "/trees/durable");

  // With neither source left, WorktreePathFor answers with an empty string, while the execution
  // scope falls back to the workspace's own path.
  sessions_->projections.clear();
  EXPECT_EQ(Svc().WorktreePathFor("ses_child"), "");
  EXPECT_EQ(Svc().ExecutionScopeFor("ses_child")->root, ws.path);
}

// The remembered path alone would be enough to name a root, so the error shows that the
// workspace's status is consulted even when a worktree is known.
TEST_F(WorktreeScopeTest, AWorkspaceBeingDeletedFailsEvenWithAWorktree) {
  auto ws = Register(Project("w"));
  AddSession("ses_child", ws.id);
  Svc().RememberWorktree("ses_child", "/trees/one");
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE workspaces SET status = 'deleting' WHERE id = ?", {ws.id}));
  auto scope = Svc().ExecutionScopeFor("ses_child");
  ASSERT_FALSE(scope);
  EXPECT_TRUE(scope.error().Is(store::database::ErrWorkspaceDeleting()));
}

// Sets up a registered repository with a parent session in it. The configured preset is
// auto-approve while the maximum is full access, so the parent does not have full access by
// default but its workspace settings can still raise it.
class WorktreesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_dir_ = Project("repo");
    gittest::InitRepo(repo_dir_);
    parent_ = Register(repo_dir_);
    AddSession("ses_parent", parent_.id);
    cfg_.security.execution_preset = standard::kExecutionPresetAutoApprove;
    security::ProfileOptions none;
    maximum_ = *security::ResolvePreset(standard::kExecutionPresetFullAccess, 1, none);
  }

  // Worktrees holds nothing but the service pointer, so a new one for each call carries no state
  // from the call before.
  Worktrees Trees() { return Worktrees(&Svc()); }

  std::string repo_dir_;
  standard::Workspace parent_;
};

TEST_F(WorktreesTest, CreateIsolatesTheChildInTheParentsRepository) {
  auto iso = Trees().Create(Bg(), "ses_parent", "Reviewer");
  ASSERT_TRUE(iso) << iso.error().Message();
  EXPECT_EQ(iso->mode, standard::kIsolationWorktree);
  EXPECT_EQ(iso->parent_root, parent_.path);
  // The child's name arrives as "Reviewer" and is lowercased in the branch. What follows the dash
  // is left open here.
  EXPECT_TRUE(iso->worktree_branch.starts_with("oru/reviewer-")) << iso->worktree_branch;
  // This test configures no worktree_root, so the tree lands in the default folder inside the
  // parent's repository.
  EXPECT_EQ(fs::path(iso->worktree_path).parent_path(), fs::path(repo_dir_) / ".oru/worktrees");
  EXPECT_EQ(iso->base_commit, gittest::Git(repo_dir_, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(iso->remote_target.empty());

  // Nothing was committed or edited since the tree was made, so comparing it with its own base
  // commit has to report no change.
  auto changed = Trees().Changed(Bg(), iso->worktree_path, iso->base_commit);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  ASSERT_TRUE(Trees().Remove(Bg(), iso->worktree_path, iso->worktree_branch));
  EXPECT_FALSE(fs::exists(iso->worktree_path));
}

// Roots inside the workspace work for any parent. Outside it, both the workspace's own preset and
// the user's maximum must allow full access: the same folder and preset pass under full_max and
// fail under auto_max.
TEST_F(WorktreesTest, ConfiguredFolderOutsideTheWorkspaceNeedsAFullAccessParent) {
  const std::string outside = Project("outside");
  struct Case {
    std::string root;
    std::string session_preset;  // the parent workspace's own preset, "" for none
    standard::ExecutionPolicySnapshot maximum;
    bool want_ok;
  };
  // A copy is needed because the loop below overwrites maximum_ for every case.
  const auto full_max = maximum_;
  const auto auto_max = *security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, [&] {
    security::ProfileOptions o;
    o.workspace_roots = {parent_.path};
    return o;
  }());
  const Case cases[] = {
      {".trees", "", full_max, true},
      {parent_.path + "/nested/trees", "", full_max, true},
      {outside, "", full_max, false},
      {"../outside", "", full_max, false},
      {outside, "full-access", full_max, true},
      // The workspace file cannot lift the parent above the user's maximum.
      {outside, "full-access", auto_max, false},
  };
  for (const auto& c : cases) {
    // The added blanks show that the setting is trimmed: the expected message quotes the path
    // without them.
    cfg_.tools.task.worktree_root = "  " + c.root + " ";
    maximum_ = c.maximum;
    // The settings file is rewritten on each pass, so a preset from one case cannot carry over
    // into the next.
    WriteFile(SettingsFile(parent_.id),
              c.session_preset.empty() ? "{}\n" : "execution_preset: " + c.session_preset + "\n");
    auto iso = Trees().Create(Bg(), "ses_parent", "child");
    if (c.want_ok) {
      EXPECT_TRUE(iso) << c.root << ": " << iso.error().Message();
      continue;
    }
    ASSERT_FALSE(iso) << c.root;
    // A relative root counts from the workspace folder and is cleaned before it is judged. With a
    // workspace at /p/repo, "../outside" becomes /p/repo/../outside and then /p/outside, which is
    // the form the message shows.
    const std::string joined = c.root.starts_with("/") ? c.root : parent_.path + "/" + c.root;
    EXPECT_EQ(iso.error().Message(),
              "tools.task.worktree_root \"" + foundation::orupath::Clean(joined) +
                  "\" is outside the workspace; only a full-access session may isolate a worktree "
                  "there")
        << c.root;
  }
}

TEST_F(WorktreesTest, CreateForAParentWithoutUsableWorkspaceUsesTheLaunchFolder) {
  auto gone = Register(Project("gone"));
  AddSession("ses_orphan", gone.id);
  // The folder is removed after registration, so the session still names a workspace that can no
  // longer be used. The error naming launch_ proves which folder was tried instead.
  fs::remove_all(gone.path);
  // The launch folder is no repository.
  auto iso = Trees().Create(Bg(), "ses_orphan", "x");
  ASSERT_FALSE(iso);
  EXPECT_EQ(iso.error().Message(),
            "worktree: " + launch_ + " is not a git repository: not a git work tree");
}

// A null service must come back as an error and not be dereferenced. Merge has no Result to fail
// with, so it reports through the error field of its output.
TEST_F(WorktreesTest, WithoutAServiceNothingWorks) {
  Worktrees none(nullptr);
  auto created = none.Create(Bg(), "ses_parent", "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "worktrees are unavailable");
  auto merged = none.Merge(Bg(), "/a", "b", "/c");
  ASSERT_TRUE(merged.error);
  EXPECT_TRUE(merged.error->Is(ErrWorktreesUnavailable()));
}

TEST_F(WorktreesTest, MergeNeedsBothFolders) {
  // Each pair holds one usable folder and one blank one, so either blank is enough for the
  // refusal. A single space counts as blank too.
  for (auto [tree, parent] :
       {std::pair<std::string, std::string>{" ", repo_dir_}, {repo_dir_, ""}}) {
    auto merged = Trees().Merge(Bg(), tree, "b", parent);
    ASSERT_TRUE(merged.error);
    EXPECT_EQ(merged.error->Message(),
              "worktrees: merge requires the child tree and the parent root");
  }
}

TEST_F(WorktreesTest, MergeOfADetachedTreeWithoutBranchFails) {
  auto iso = Trees().Create(Bg(), "ses_parent", "child");
  ASSERT_TRUE(iso);
  // A blank branch means the tree's current one, and a detached HEAD leaves none to fall back on.
  gittest::Git(iso->worktree_path, {"checkout", "-q", "--detach"});
  auto merged = Trees().Merge(Bg(), iso->worktree_path, "", repo_dir_);
  ASSERT_TRUE(merged.error);
  EXPECT_EQ(merged.error->Message(), "worktree: " + iso->worktree_path + " is on a detached HEAD");
}

TEST_F(WorktreesTest, RefusingMergeCheckReturnsItsOutputAndMergesNothing) {
  auto iso = Trees().Create(Bg(), "ses_parent", "child");
  ASSERT_TRUE(iso);
  gittest::CommitFile(iso->worktree_path, "feature.txt", "f\n", "feature");
  // Kept for comparison after the refusal: the parent's HEAD must not move, and the child's file
  // must not appear there.
  const std::string head = gittest::Git(repo_dir_, {"rev-parse", "HEAD"});
  // The command prints a line and then exits with 3, so the test can tell the two channels apart:
  // the text returns in output, the status in the error message.
  cfg_.tools.task.merge_check = {"sh", "-c", "echo 2 tests failed; exit 3"};

  auto merged = Trees().Merge(Bg(), iso->worktree_path, iso->worktree_branch, repo_dir_);
  ASSERT_TRUE(merged.error);
  EXPECT_EQ(merged.error->Message(), "merge check refused " + iso->worktree_branch +
                                         ": worktree: merge check failed: exit status 3");
  EXPECT_EQ(merged.output, "2 tests failed\n");
  EXPECT_EQ(gittest::Git(repo_dir_, {"rev-parse", "HEAD"}), head);
  EXPECT_FALSE(fs::exists(fs::path(repo_dir_) / "feature.txt"));
}

// Until the merge, feature.txt exists only in the child's tree, so a check for that relative name
// would fail if it ran in the parent's folder.
TEST_F(WorktreesTest, PassingCheckThenMergeOfTheTreesCurrentBranch) {
  auto iso = Trees().Create(Bg(), "ses_parent", "child");
  ASSERT_TRUE(iso);
  gittest::CommitFile(iso->worktree_path, "feature.txt", "f\n", "feature");
  // The check runs in the child's tree.
  cfg_.tools.task.merge_check = {"test", "-f", "feature.txt"};

  auto merged = Trees().Merge(Bg(), iso->worktree_path, "", repo_dir_);
  ASSERT_FALSE(merged.error) << merged.error->Message();
  EXPECT_EQ(gittest::ReadFile(fs::path(repo_dir_) / "feature.txt"), "f\n");
}

// Both sides commit different text to README.md after the worktree branched off, so git cannot
// combine them.
TEST_F(WorktreesTest, ConflictIsReportedBeforeAnyMerge) {
  auto iso = Trees().Create(Bg(), "ses_parent", "child");
  ASSERT_TRUE(iso);
  gittest::CommitFile(iso->worktree_path, "README.md", "child\n", "child");
  gittest::CommitFile(repo_dir_, "README.md", "parent\n", "parent");
  auto merged = Trees().Merge(Bg(), iso->worktree_path, iso->worktree_branch, repo_dir_);
  ASSERT_TRUE(merged.error);
  EXPECT_TRUE(merged.error->Message().starts_with("worktree: " + iso->worktree_branch +
                                                  " does not merge cleanly: "))
      << merged.error->Message();
  // The parent's own text without conflict markers shows that no half-finished merge was left in
  // its folder.
  EXPECT_EQ(gittest::ReadFile(fs::path(repo_dir_) / "README.md"), "parent\n");
}

// Containment goes by whole path components after cleaning. "/w/a/../../x" becomes "/x" and is
// outside, "/wx" merely shares leading characters with "/w", and "..hidden" is an ordinary name
// even though it begins with two dots.
TEST(WithinRoot, CleanedTextualContainment) {
  struct Case {
    std::string root, folder;
    bool want;
  } cases[] = {
      {"/w", "/w/", true}, {"/w", "/w/a/b", true}, {"/w", "/w/a/../../x", false},
      {"/w/", "/", false}, {"/w", "/wx", false},   {"/w", "/w/..hidden", true},
  };
  for (const auto& c : cases) {
    auto in = internal::withinRoot(c.root, c.folder);
    ASSERT_TRUE(in) << c.folder;
    EXPECT_EQ(*in, c.want) << c.root << " " << c.folder;
  }
  // The expectation is on the Result itself: a relative folder gives an error, not the answer "not
  // inside".
  EXPECT_FALSE(internal::withinRoot("/w", "relative"));
}

}  // namespace
}  // namespace oru::workspace
