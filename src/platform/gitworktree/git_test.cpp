/*
 * Checks run and runGit by starting git itself in the fixture's folders and looking at the output
 * or the error. The cases cover both ways to get ErrNotWorkTree, the text of other failures, the
 * accepted exit code 1 and the isolation from the user's configuration.
 */
#include "platform/gitworktree/git.h"

#include <gtest/gtest.h>

#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitworktree {
namespace {

using testing::Bg;
using testing::Git;
using testing::InitRepo;
using testing::RepoTest;
using testing::WriteFile;

class RunGitTest : public RepoTest {};

TEST_F(RunGitTest, FolderOutsideAnyRepositoryIsNotAWorkTree) {
  auto out = internal::run(Bg(), Dir(), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrNotWorkTree()));
  // The sentinel comes back unwrapped, without the "git rev-parse ..." prefix that other failures
  // get.
  EXPECT_EQ(out.error().Message(), "not a git work tree");
}

TEST_F(RunGitTest, MissingGitProgramIsNotAWorkTree) {
  InitRepo(Dir("repo"));
  env_.Set("PATH", Dir("empty-path"));
  // There is a repository here, so the error stems from the failed lookup of git.
  auto out = internal::run(Bg(), Dir("repo"), {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrNotWorkTree()));
}

TEST_F(RunGitTest, FailureCarriesArgumentsExitStatusAndGitsMessage) {
  InitRepo(Dir("repo"));
  auto out = internal::run(Bg(), Dir("repo"), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "git rev-parse --verify nope: exit status 128: fatal: Needed a single revision");
}

TEST_F(RunGitTest, OutputIsReturnedUntrimmed) {
  InitRepo(Dir("repo"));
  auto out = internal::run(Bg(), Dir("repo"), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "main\n");
}

TEST_F(RunGitTest, ExitOneWithOutputIsAcceptedOnlyWhenAsked) {
  WriteFile(Dir("a.txt"), "one\n");
  WriteFile(Dir("b.txt"), "two\n");
  std::vector<std::string> args = {"diff", "--no-index", "--", Dir("a.txt"), Dir("b.txt")};
  // git diff --no-index exits with 1 when the files differ, which runGit turns into an error
  // unless told to accept it.
  auto accepted = internal::runGit(Bg(), Dir(), true, args);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_NE(accepted->find("+two"), std::string::npos);
  EXPECT_FALSE(internal::runGit(Bg(), Dir(), false, args));
}

TEST_F(RunGitTest, UserAndSystemConfigurationAreIgnored) {
  InitRepo(Dir("repo"));
  WriteFile(env_.Home() / ".gitconfig", "[alias]\n\tst = status\n[core]\n\tabbrev = 12\n");
  WriteFile(env_.Home() / ".config/git/config", "[alias]\n\tst = status\n");
  // Either file would make "git st" work if it were read, and abbrev = 12 would make the short
  // hash below 13 bytes long with its line end.
  auto alias = internal::run(Bg(), Dir("repo"), {"st"});
  EXPECT_FALSE(alias);
  auto abbrev = internal::run(Bg(), Dir("repo"), {"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(abbrev);
  EXPECT_EQ(abbrev->size(), 8u);  // git's own default of 7, plus the line end
}

TEST_F(RunGitTest, CancelledContextIsReportedWithTheArguments) {
  InitRepo(Dir("repo"));
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancelled before the run, so the message ends in the context's error and not in an exit
  // status.
  cancel();
  auto out = internal::run(ctx, Dir("repo"), {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::ErrCanceled()));
  EXPECT_EQ(out.error().Message(), "git status: context canceled");
}

}  // namespace
}  // namespace oru::platform::gitworktree
