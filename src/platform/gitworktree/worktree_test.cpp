#include "platform/gitworktree/worktree.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/gitworktree/snapshot.h"
#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitworktree {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::CommitFile;
using testing::Git;
using testing::InitRepo;
using testing::ReadFile;
using testing::RepoTest;
using testing::WriteFile;

constexpr const char* kStamp = R"(\d{8}-\d{6}\.\d{6})";

TEST(Sanitize, FolderSafeNames) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Plan Step #12", "plan-step--12"},
      {"reviewer_2", "reviewer_2"},
      {"!!! ???", "subagent"},
      {"", "subagent"},
      {"  Padded  ", "padded"},
      {std::string(60, 'x'), std::string(40, 'x')},
      // The comma and blank take places 39 and 40 and are trimmed; the last letter is never read.
      {std::string(38, 'b') + ", c", std::string(38, 'b')},
      // One hyphen per character, not per byte; Unicode lower-casing first.
      {"Ünïcode", "n-code"},
      {"\u212Aelvin", "kelvin"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::sanitize(c.name), c.want) << c.name;
  }
}

TEST(ValidateBranch, RefusesOptionLookingAndBlankNames) {
  struct Case {
    std::string branch;
    std::string want;  // empty: valid
  } cases[] = {
      {"oru/worker-20250101-000000.000000", ""},
      {"", "worktree: branch is required"},
      {" \t", "worktree: branch is required"},
      {"-D", "worktree: invalid branch \"-D\""},
      {"  --upload-pack=x", "worktree: invalid branch \"--upload-pack=x\""},
      {"a b", "worktree: invalid branch \"a b\""},
      {"a\tb", "worktree: invalid branch \"a\\tb\""},
      {"a\nb", "worktree: invalid branch \"a\\nb\""},
      {"a\rb", "worktree: invalid branch \"a\\rb\""},
  };
  for (const auto& c : cases) {
    auto r = internal::validateBranch(c.branch);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.branch;
    } else {
      ASSERT_FALSE(r) << c.branch;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(TimeStamp, UtcDigitsWithMicroseconds) {
  base::TimePoint t = base::TimePoint(std::chrono::seconds(1741966245)) +
                      std::chrono::microseconds(42) + std::chrono::nanoseconds(999);
  EXPECT_EQ(internal::timeStamp(t), "20250314-153045.000042");
}

TEST(BoundOutput, CutsAtTheLimitWithANote) {
  EXPECT_EQ(internal::boundOutput(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(internal::boundOutput(std::string(8193, 'a')),
            std::string(8192, 'a') + "\n\u2026 output truncated\n");
}

class WorktreeTest : public RepoTest {
 protected:
  void SetUp() override { InitRepo(Repo()); }
  std::string Repo() const { return Dir("repo"); }

  Worktree MustCreate(const std::string& name, const std::string& root = "") {
    auto wt = Create(Bg(), Repo(), root, name);
    EXPECT_TRUE(wt) << wt.error().Message();
    return wt ? *wt : Worktree{};
  }
};

TEST_F(WorktreeTest, CreateBranchesFromHeadUnderTheDefaultFolder) {
  const std::string head = Git(Repo(), {"rev-parse", "HEAD"});
  // Asked from a sub-folder: the repository's top decides where the worktree goes.
  fs::create_directories(Dir("repo/src"));
  auto wt = Create(Bg(), Dir("repo/src"), "", "Plan Step #12");
  ASSERT_TRUE(wt) << wt.error().Message();

  EXPECT_TRUE(RE2::FullMatch(wt->branch, std::string("oru/plan-step--12-") + kStamp)) << wt->branch;
  const std::string stamp = wt->branch.substr(std::string("oru/plan-step--12-").size());
  EXPECT_EQ(wt->path, Repo() + "/.oru/worktrees/plan-step--12-" + stamp);
  EXPECT_EQ(wt->base_commit, head);
  EXPECT_EQ(ReadFile(fs::path(wt->path) / "README.md"), "hello\n");

  auto branch = Branch(Bg(), wt->path);
  ASSERT_TRUE(branch) << branch.error().Message();
  EXPECT_EQ(*branch, wt->branch);
}

TEST_F(WorktreeTest, CreateUsesTheGivenFolderAndSubagentForBlankNames) {
  const std::string root = Dir("elsewhere/trees");
  Worktree wt = MustCreate("   ", root);
  EXPECT_TRUE(RE2::FullMatch(wt.branch, std::string("oru/subagent-") + kStamp)) << wt.branch;
  EXPECT_EQ(fs::path(wt.path).parent_path().string(), root);
  EXPECT_TRUE(fs::exists(fs::path(wt.path) / "README.md"));
}

TEST_F(WorktreeTest, CreateFailsOutsideARepository) {
  fs::create_directories(Dir("plain"));
  auto wt = Create(Bg(), Dir("plain"), "", "x");
  ASSERT_FALSE(wt);
  EXPECT_TRUE(wt.error().Is(ErrNotWorkTree()));
  EXPECT_EQ(wt.error().Message(),
            "worktree: " + Dir("plain") + " is not a git repository: not a git work tree");
}

TEST_F(WorktreeTest, CreateWithoutCommitsFailsAndCreatesNoFolder) {
  InitRepo(Dir("empty"), /*with_commit=*/false);
  auto wt = Create(Bg(), Dir("empty"), "", "x");
  ASSERT_FALSE(wt);
  EXPECT_TRUE(wt.error().Message().starts_with(
      "worktree: the repository has no commit to branch from: git rev-parse HEAD: "))
      << wt.error().Message();
  EXPECT_FALSE(fs::exists(Dir("empty/.oru")));
}

TEST_F(WorktreeTest, ChangedSeesEditsUntrackedFilesAndCommits) {
  Worktree wt = MustCreate("worker");
  auto changed = Changed(Bg(), wt.path, wt.base_commit);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_FALSE(*changed);

  WriteFile(fs::path(wt.path) / "notes/new.txt", "x\n");
  changed = Changed(Bg(), wt.path, wt.base_commit);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);

  Git(wt.path, {"add", "notes/new.txt"});
  Git(wt.path, {"commit", "-q", "-m", "work"});
  changed = Changed(Bg(), wt.path, wt.base_commit);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // Without a base only pending changes count.
  changed = Changed(Bg(), wt.path, "  ");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST_F(WorktreeTest, ChangedRefusesABaseCommitThatLooksLikeAnOption) {
  Worktree wt = MustCreate("worker");
  auto changed = Changed(Bg(), wt.path, "--all");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "worktree: invalid base commit \"--all\"");
}

TEST_F(WorktreeTest, BranchOfADetachedHeadFails) {
  Worktree wt = MustCreate("worker");
  Git(wt.path, {"checkout", "-q", "--detach"});
  auto branch = Branch(Bg(), wt.path);
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().Message(), "worktree: " + wt.path + " is on a detached HEAD");
}

TEST_F(WorktreeTest, MergeCommitsTheChildsWorkIntoTheParent) {
  Worktree wt = MustCreate("worker");
  CommitFile(wt.path, "feature.txt", "feature\n", "add feature");

  ASSERT_TRUE(CanMerge(Bg(), Repo(), wt.branch));
  auto out = Merge(Bg(), Repo(), wt.branch);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(ReadFile(fs::path(Repo()) / "feature.txt"), "feature\n");
  // --no-ff: a merge commit with two parents.
  EXPECT_EQ(Git(Repo(), {"rev-list", "--count", "--merges", "HEAD"}), "1");
}

TEST_F(WorktreeTest, ConflictingBranchIsRefusedAndAFailedMergeIsAborted) {
  Worktree wt = MustCreate("worker");
  CommitFile(wt.path, "README.md", "child\n", "child edit");
  CommitFile(Repo(), "README.md", "parent\n", "parent edit");
  const std::string parent_head = Git(Repo(), {"rev-parse", "HEAD"});

  auto can = CanMerge(Bg(), Repo(), wt.branch);
  ASSERT_FALSE(can);
  EXPECT_TRUE(can.error().Message().starts_with("worktree: " + wt.branch +
                                                " does not merge cleanly: git merge-tree"))
      << can.error().Message();

  auto out = Merge(Bg(), Repo(), wt.branch);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("worktree: merge " + wt.branch + ": git merge"))
      << out.error().Message();
  EXPECT_FALSE(fs::exists(Dir("repo/.git/MERGE_HEAD")));
  EXPECT_EQ(Git(Repo(), {"status", "--porcelain", "--untracked-files=no"}), "");
  EXPECT_EQ(Git(Repo(), {"rev-parse", "HEAD"}), parent_head);
}

TEST_F(WorktreeTest, MergeTakesOnlyTheIdentityFromTheUsersGitConfig) {
  Git(Repo(), {"config", "--unset", "user.name"});
  Git(Repo(), {"config", "--unset", "user.email"});
  // Everything else in the user's file stays unread: merge.log would add a shortlog.
  WriteFile(env_.Home() / ".gitconfig",
            "[user]\n\tname = Home User\n\temail = home@example.com\n[merge]\n\tlog = true\n");
  auto child_commit = [](const std::string& dir, const std::string& name) {
    WriteFile(fs::path(dir) / name, name);
    Git(dir, {"add", name});
    Git(dir, {"-c", "user.name=Child", "-c", "user.email=child@example.com", "commit", "-q", "-m",
              name});
  };
  Worktree wt = MustCreate("worker");
  child_commit(wt.path, "feature.txt");

  auto out = Merge(Bg(), Repo(), wt.branch);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Git(Repo(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "Home User <home@example.com>|Home User <home@example.com>");
  EXPECT_EQ(Git(Repo(), {"log", "-1", "--format=%B"}), "Merge branch '" + wt.branch + "'");

  // The repository's own identity still comes first.
  Git(Repo(), {"config", "user.name", "Repo User"});
  Worktree second = MustCreate("second");
  child_commit(second.path, "more.txt");
  ASSERT_TRUE(Merge(Bg(), Repo(), second.branch));
  EXPECT_EQ(Git(Repo(), {"log", "-1", "--format=%an <%ae>"}), "Repo User <home@example.com>");
}

TEST_F(WorktreeTest, NoRepositorySettingStartsAProgram) {
  const fs::path marker = Dir("ran");
  const fs::path script = Dir("script.sh");
  WriteFile(script, "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  for (const char* hook : {"post-checkout", "pre-merge-commit", "post-merge", "prepare-commit-msg",
                           "commit-msg", "pre-auto-gc", "reference-transaction"}) {
    WriteFile(fs::path(Repo()) / ".git/hooks" / hook, ReadFile(script));
    fs::permissions(fs::path(Repo()) / ".git/hooks" / hook, fs::perms::owner_all);
  }
  WriteFile(fs::path(Repo()) / ".gitattributes", "*.txt filter=evil merge=evil diff=evil\n");
  Git(Repo(), {"add", ".gitattributes"});
  Git(Repo(), {"commit", "-q", "-m", "attributes"});
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"core.fsmonitor", script.string()},
                                                        {"filter.evil.clean", script.string()},
                                                        {"filter.evil.smudge", script.string()},
                                                        {"merge.evil.driver", script.string()},
                                                        {"diff.evil.textconv", script.string()},
                                                        {"diff.external", script.string()},
                                                        {"commit.gpgSign", "true"},
                                                        {"gpg.program", script.string()}}) {
    Git(Repo(), {"config", key, value});
  }
  fs::remove(marker);

  Worktree wt = MustCreate("worker");
  CommitFile(wt.path, "a.txt", "child\n", "child");
  CommitFile(Repo(), "b.txt", "parent\n", "parent");
  WriteFile(fs::path(Repo()) / "b.txt", "dirty\n");
  auto changed = Changed(Bg(), wt.path, wt.base_commit);
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_TRUE(CanMerge(Bg(), Repo(), wt.branch));
  auto merged = Merge(Bg(), Repo(), wt.branch);
  ASSERT_TRUE(merged) << merged.error().Message();
  // Diffs of a changed and of a new file, and the log, show through git itself.
  WriteFile(fs::path(Repo()) / "fresh.txt", "new\n");
  for (const char* file : {"b.txt", "fresh.txt"}) {
    auto patch = Patch(Bg(), Repo(), (fs::path(Repo()) / file).string(), 1 << 20);
    ASSERT_TRUE(patch) << patch.error().Message();
    EXPECT_NE(patch->find("+"), std::string::npos) << *patch;
  }
  // The status of a dirty file filters it through git's clean driver unless switched off.
  auto snap = Detect(Bg(), Repo());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_TRUE(snap->files.contains("b.txt"));
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
}

TEST_F(WorktreeTest, InheritedGitVariablesDoNotRedirectCommands) {
  env_.Set("GIT_DIR", Dir("elsewhere"));
  env_.Set("GIT_WORK_TREE", Dir());
  env_.Set("GIT_CONFIG_PARAMETERS", "'core.hookspath'='/tmp'");
  auto branch = Branch(Bg(), Repo());
  ASSERT_TRUE(branch) << branch.error().Message();
  EXPECT_EQ(*branch, "main");
}

TEST_F(WorktreeTest, MergeAndCanMergeRefuseBadBranchesWithoutRunningGit) {
  // A parent that does not exist: any git run would fail differently.
  const std::string missing = Dir("no-such-folder");
  struct Case {
    std::string branch;
    std::string want;
  } cases[] = {
      {"-b", "worktree: invalid branch \"-b\""},
      {"two words", "worktree: invalid branch \"two words\""},
      {"  ", "worktree: branch is required"},
  };
  for (const auto& c : cases) {
    auto can = CanMerge(Bg(), missing, c.branch);
    ASSERT_FALSE(can);
    EXPECT_EQ(can.error().Message(), c.want);
    auto merged = Merge(Bg(), missing, c.branch);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().Message(), c.want);
  }
}

TEST_F(WorktreeTest, RemoveDropsTheTreeAndOnlyAGivenBranch) {
  Worktree keep_branch = MustCreate("one");
  ASSERT_TRUE(Remove(Bg(), keep_branch.path, ""));
  EXPECT_FALSE(fs::exists(keep_branch.path));
  EXPECT_EQ(Git(Repo(), {"branch", "--list", keep_branch.branch}), "  " + keep_branch.branch);

  Worktree drop_branch = MustCreate("two");
  CommitFile(drop_branch.path, "x.txt", "x\n", "unmerged work");
  ASSERT_TRUE(Remove(Bg(), drop_branch.path, drop_branch.branch));
  EXPECT_FALSE(fs::exists(drop_branch.path));
  EXPECT_EQ(Git(Repo(), {"branch", "--list", drop_branch.branch}), "");

  // Already gone: nothing to do, no git run.
  EXPECT_TRUE(Remove(Bg(), drop_branch.path, drop_branch.branch));
  EXPECT_TRUE(Remove(Bg(), "  ", "whatever"));
}

TEST_F(WorktreeTest, RemoveRefusesAnOptionLookingBranchBeforeTouchingAnything) {
  Worktree wt = MustCreate("one");
  auto removed = Remove(Bg(), wt.path, "--all");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "worktree: invalid branch \"--all\"");
  EXPECT_TRUE(fs::exists(wt.path));
}

class MergeCheckTest : public RepoTest {};

TEST_F(MergeCheckTest, EmptyCommandRunsNothingAndBlankProgramFails) {
  CommandOutput none = MergeCheck(Bg(), Dir(), {}, std::chrono::seconds(1));
  EXPECT_EQ(none.output, "");
  EXPECT_FALSE(none.error);

  CommandOutput blank = MergeCheck(Bg(), Dir(), {"  ", "arg"}, std::chrono::seconds(1));
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->Message(), "worktree: merge check command is empty");
}

TEST_F(MergeCheckTest, FailingCheckReturnsBoundedCombinedOutput) {
  CommandOutput out = MergeCheck(
      Bg(), Dir(), {"sh", "-c", "echo first >&2; head -c 10000 /dev/zero | tr '\\0' a; exit 2"},
      std::chrono::minutes(10));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "worktree: merge check failed: exit status 2");
  EXPECT_EQ(out.output, "first\n" + std::string(8192 - 6, 'a') + "\n\u2026 output truncated\n");
}

TEST_F(MergeCheckTest, RunsInTheFolderWithGitPromptsOffAndEnglishMessages) {
  env_.Set("LC_ALL", "de_DE.UTF-8");
  env_.Set("GIT_TERMINAL_PROMPT", "1");
  CommandOutput out = MergeCheck(
      Bg(), Dir(), {"sh", "-c", "pwd; echo \"$LC_ALL $GIT_TERMINAL_PROMPT\""}, base::Duration(0));
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.output, Dir() + "\nC 0\n");
}

TEST_F(MergeCheckTest, LimitEndsTheCheck) {
  CommandOutput out = MergeCheck(Bg(), Dir(), {"sh", "-c", "echo started; sleep 60"},
                                 std::chrono::milliseconds(300));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "worktree: merge check timed out after 300ms");
  EXPECT_EQ(out.output, "started\n");
}

TEST_F(MergeCheckTest, MissingProgramFails) {
  CommandOutput out = MergeCheck(Bg(), Dir(), {"oru-no-such-check"}, std::chrono::seconds(5));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(),
            "worktree: merge check failed: exec: \"oru-no-such-check\": executable file not "
            "found in $PATH");
}

}  // namespace
}  // namespace oru::platform::gitworktree
