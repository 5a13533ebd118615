#include "platform/gitbranch/gitbranch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitbranch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Git(const fs::path& dir, const std::vector<std::string>& args) {
  return gitworktree::testing::Git(dir.string(), args);
}
void Write(const fs::path& p, const std::string& text) { gitworktree::testing::WriteFile(p, text); }

struct GitBranchTest : testing::Test {
  testkit::TempDir tmp;
  fs::path repo = tmp.Path() / "repo";
  void SetUp() override { gitworktree::testing::InitRepo(repo.string()); }
};

TEST_F(GitBranchTest, ReadsBranchAndCommitWithoutGit) {
  const fs::path deep = repo / "a" / "b" / "c";
  fs::create_directories(deep);
  EXPECT_TRUE(IsRepository(deep.string()));
  EXPECT_EQ(internal::gitDir(deep.string()), (repo / ".git").string());
  EXPECT_EQ(BranchName(deep.string()), "main");
  const std::string head = Git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(HeadCommit(deep.string()), head);

  Git(repo, {"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(BranchName(repo.string()), "feature/login");

  // Packed references, with the header and a peeled annotated tag.
  Git(repo, {"tag", "-a", "v1", "-m", "v1"});
  Git(repo, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "feature" / "login"));
  EXPECT_EQ(HeadCommit(repo.string()), head);
  EXPECT_EQ(internal::packedRef((repo / ".git").string(), "refs/tags/v1").size(), 40u);

  Git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(BranchName(repo.string()), "");
  EXPECT_EQ(HeadCommit(repo.string()), head);

  EXPECT_FALSE(IsRepository(tmp.Path().string()));
  EXPECT_EQ(HeadCommit(tmp.Path().string()), "");
  EXPECT_EQ(NewWatcher(tmp.Path().string()), nullptr);
}

TEST_F(GitBranchTest, GitFilesBareRepositoriesAndObjectNames) {
  const fs::path linked = tmp.Path() / "linked";
  Write(linked / ".git", "gitdir: ../repo/.git\n");
  EXPECT_EQ(internal::gitDir((linked / "sub").string()), (repo / ".git").string());

  const fs::path bare = tmp.Path() / "bare.git";
  fs::create_directories(bare);
  Git(bare, {"init", "-q", "--bare", "-b", "trunk"});
  EXPECT_EQ(internal::gitDir(bare.string()), bare.string());
  EXPECT_EQ(BranchName(bare.string()), "trunk");
  EXPECT_EQ(internal::gitDir((bare / "refs").string()), "");
  // Inside a working tree's .git the walk reaches the tree's top.
  EXPECT_EQ(internal::gitDir((repo / ".git" / "refs").string()), (repo / ".git").string());

  EXPECT_TRUE(internal::isHexObjectName("abcdef0"));
  EXPECT_TRUE(internal::isHexObjectName(std::string(64, 'F')));
  EXPECT_FALSE(internal::isHexObjectName("abcdef"));
  EXPECT_FALSE(internal::isHexObjectName(std::string(65, 'a')));
  EXPECT_FALSE(internal::isHexObjectName("abcdefg"));
  Write(repo / ".git" / "HEAD", "abcdef\n");
  EXPECT_EQ(HeadCommit(repo.string()), "");
}

TEST_F(GitBranchTest, WatcherFollowsCheckouts) {
  auto w = NewWatcher((repo / "sub").string());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Branch(), "main");
  Git(repo, {"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(w->Updates().ReceiveFor(5s), std::optional<std::string>("feature/x"));
  EXPECT_EQ(w->Branch(), "feature/x");

  // The new folder refs/heads/feature is followed: a second branch in it is seen.
  Git(repo, {"branch", "feature/y"});
  Git(repo, {"checkout", "-q", "feature/y"});
  EXPECT_EQ(w->Updates().ReceiveFor(5s), std::optional<std::string>("feature/y"));

  // Two quick switches leave only the newest name.
  Git(repo, {"checkout", "-q", "main"});
  Git(repo, {"checkout", "-q", "feature/x"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w->Updates().TryReceive(), std::optional<std::string>("feature/x"));
  EXPECT_EQ(w->Updates().TryReceive(), std::nullopt);

  // Checking out the current branch again publishes nothing.
  Git(repo, {"checkout", "-q", "feature/x"});
  EXPECT_EQ(w->Updates().ReceiveFor(300ms), std::nullopt);

  w->Close();
  w->Close();
  EXPECT_TRUE(w->Updates().Closed());
  EXPECT_EQ(w->Branch(), "feature/x");
}

}  // namespace
}  // namespace oru::platform::gitbranch
