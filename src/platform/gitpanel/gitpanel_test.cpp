#include "platform/gitpanel/gitpanel.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitpanel {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

const base::Context bg = base::Context::Background();

std::string Git(const fs::path& dir, const std::vector<std::string>& args) {
  return gitworktree::testing::Git(dir.string(), args);
}
void Write(const fs::path& p, const std::string& text) { gitworktree::testing::WriteFile(p, text); }
void InitRepo(const fs::path& dir) { gitworktree::testing::InitRepo(dir.string(), false); }

void CommitFile(const fs::path& dir, const std::string& name, const std::string& text,
                const std::string& msg) {
  Write(dir / name, text);
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", msg});
}

struct GitPanelTest : testing::Test {
  testkit::EnvGuard env;  // HOME away from the real one: no global git configuration
  fs::path root = env.Home() / "work";
  fs::path repo = root / "repo";
  void SetUp() override {
    env.Set("HOME", env.Home().string());
    InitRepo(repo);
    CommitFile(repo, "a.txt", "one\ntwo\n", "first\n\nbody text");
  }
};

TEST_F(GitPanelTest, OutsideARepository) {
  const std::string outside = env.OruHome().string();
  EXPECT_TRUE(BranchesOf(bg, outside).error().Is(ErrNotWorkTree()));
  EXPECT_TRUE(Log(bg, outside, "", 10).error().Is(ErrNotWorkTree()));
  EXPECT_TRUE(CommitDetailOf(bg, outside, "").error().Is(ErrNotWorkTree()));
  EXPECT_TRUE(Checkout(bg, outside, "main").error().Is(ErrNotWorkTree()));
  EXPECT_TRUE(Fetch(bg, outside).second->Is(ErrNotWorkTree()));
}

TEST_F(GitPanelTest, BranchesWithUpstreamDistanceRemotesAndTags) {
  const fs::path origin = root / "origin.git";
  Git(root, {"clone", "-q", "--bare", repo.string(), origin.string()});
  const fs::path clone = root / "clone";
  Git(root, {"clone", "-q", origin.string(), clone.string()});
  Git(clone, {"config", "user.name", "T"});
  Git(clone, {"config", "user.email", "t@example.com"});
  // Upstream moves 3 ahead; the clone makes 1 of its own.
  for (int i = 0; i < 3; ++i)
    CommitFile(repo, "u.txt", std::to_string(i), "upstream " + std::to_string(i));
  Git(repo, {"push", "-q", origin.string(), "main"});
  Git(clone, {"fetch", "-q"});
  CommitFile(clone, "mine.txt", "x", "mine");
  Git(clone, {"branch", "zeta"});
  Git(clone, {"tag", "v1"});

  fs::create_directories(clone / "sub");
  auto set = BranchesOf(bg, (clone / "sub").string());
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->current, "main");
  ASSERT_EQ(set->local.size(), 2u);
  EXPECT_EQ(set->local[0].name, "main");
  EXPECT_TRUE(set->local[0].current);
  EXPECT_TRUE(set->local[0].default_);
  EXPECT_EQ(set->local[0].ahead, 1);
  EXPECT_EQ(set->local[0].behind, 3);
  EXPECT_EQ(set->local[0].subject, "mine");
  EXPECT_EQ(set->local[1].name, "zeta");
  EXPECT_EQ(set->local[1].ahead, 0);
  ASSERT_EQ(set->remote.size(), 1u);  // origin/HEAD is not listed
  EXPECT_EQ(set->remote[0].name, "origin/main");
  EXPECT_EQ(set->tags, std::vector<std::string>{"v1"});
  nlohmann::json j = *set;
  EXPECT_EQ(j["local"][0]["sha"].get<std::string>().size(), 40u);

  Git(clone, {"checkout", "-q", "--detach"});
  set = BranchesOf(bg, clone.string());
  EXPECT_EQ(set->current, "HEAD");
  for (const auto& b : set->local) EXPECT_FALSE(b.current);

  // HEAD on a branch without commits, beside other branches.
  Git(clone, {"checkout", "-q", "--orphan", "empty"});
  set = BranchesOf(bg, clone.string());
  EXPECT_EQ(set->current, "");
  EXPECT_EQ(set->local.size(), 2u);
}

TEST_F(GitPanelTest, LogDetailsAndPatches) {
  CommitFile(repo, "b.txt", "b\n", "second");
  Git(repo, {"mv", "a.txt", "c.txt"});
  Git(repo, {"commit", "-q", "-m", "rename"});
  for (int limit : {0, -5, 501, 2}) {
    auto rows = Log(bg, repo.string(), "  ", limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), limit == 2 ? 2u : 3u);
  }
  auto rows = *Log(bg, repo.string(), "", 10);
  EXPECT_EQ(rows[0].subject, "rename");
  EXPECT_EQ(rows[2].subject, "first");
  EXPECT_EQ(rows[2].message, "first\n\nbody text");
  EXPECT_EQ(rows[2].author, "Test User");
  EXPECT_TRUE(rows[2].parents.empty());
  EXPECT_EQ(rows[0].parents, std::vector<std::string>{rows[1].sha});
  EXPECT_EQ(Log(bg, repo.string(), "nope", 10).error().Message(), "ref \"nope\" not found");

  auto root = CommitDetailOf(bg, repo.string(), rows[2].sha);
  ASSERT_TRUE(root);
  EXPECT_THAT(root->files, ElementsAre(ChangedFile{"a.txt", "A", 2, 0}));
  auto renamed = CommitDetailOf(bg, repo.string(), "HEAD");
  EXPECT_THAT(renamed->files,
              ElementsAre(ChangedFile{"a.txt", "D", 0, 2}, ChangedFile{"c.txt", "A", 2, 0}));

  auto patch = CommitFilePatch(bg, repo.string(), rows[2].sha, "a.txt");
  EXPECT_EQ(*patch,
            "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 "
            "+1,2 @@\n+one\n+two\n");
  auto second = CommitFilePatch(bg, repo.string(), rows[1].sha, "b.txt");
  EXPECT_THAT(*second, testing::StartsWith("diff --git a/b.txt b/b.txt\n"));
  EXPECT_THAT(*second, HasSubstr("+b\n"));
  EXPECT_EQ(*CommitFilePatch(bg, repo.string(), "HEAD", "zzz.txt"), "");
  EXPECT_THAT(*CommitFilePatch(bg, repo.string(), "HEAD", ""),
              HasSubstr("diff --git a/c.txt b/c.txt"));
}

TEST_F(GitPanelTest, CheckoutStageCommitBranchesAndTags) {
  const fs::path origin = root / "origin.git";
  Git(repo, {"branch", "feature"});
  Git(root, {"clone", "-q", "--bare", repo.string(), origin.string()});
  Git(repo, {"branch", "-D", "feature"});
  Git(repo, {"remote", "add", "origin", origin.string()});
  auto fetched = Fetch(bg, repo.string());
  EXPECT_EQ(fetched.first, 1);
  EXPECT_FALSE(fetched.second);

  ASSERT_TRUE(Checkout(bg, repo.string(), "origin/feature"));
  EXPECT_EQ(Git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  EXPECT_EQ(Checkout(bg, repo.string(), "ghost").error().Message(), "branch \"ghost\" not found");
  ASSERT_TRUE(Checkout(bg, repo.string(), "main"));

  fs::remove(repo / "a.txt");
  Write(repo / "new.txt", "n\n");
  ASSERT_TRUE(Stage(bg, repo.string(), {"a.txt", "  ", "new.txt"}));
  EXPECT_THAT(Git(repo, {"diff", "--cached", "--name-status"}), HasSubstr("D\ta.txt"));
  ASSERT_TRUE(Unstage(bg, repo.string(), {"new.txt"}));
  EXPECT_EQ(Git(repo, {"diff", "--cached", "--name-status"}), "D\ta.txt");

  EXPECT_EQ(CommitChanges(bg, repo.string(), "   ").error().Message(),
            "commit message is required");
  auto id = CommitChanges(bg, repo.string(), "  remove a  ");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, Git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s|%an"}), "remove a|Test User");
  EXPECT_FALSE(CommitChanges(bg, repo.string(), "again"));  // nothing staged

  Git(repo, {"config", "--unset", "user.name"});
  EXPECT_EQ(CommitChanges(bg, repo.string(), "x").error().Message(),
            "git user.name and user.email must be configured");

  ASSERT_TRUE(CreateBranch(bg, repo.string(), "release/1.2"));
  EXPECT_EQ(CreateBranch(bg, repo.string(), "release/1.2").error().Message(),
            "branch \"release/1.2\" already exists");
  EXPECT_EQ(Git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  ASSERT_TRUE(CreateTag(bg, repo.string(), "v1"));
  EXPECT_EQ(CreateTag(bg, repo.string(), "v1").error().Message(), "tag \"v1\" already exists");

  ASSERT_TRUE(Push(bg, repo.string()));
  EXPECT_EQ(Git(origin, {"rev-parse", "main"}), *id);

  Git(repo, {"remote", "add", "broken", (root / "missing.git").string()});
  auto partial = Fetch(bg, repo.string());
  ASSERT_TRUE(partial.second);
  EXPECT_THAT(partial.second->Message(), testing::StartsWith("broken: "));
  EXPECT_EQ(partial.first, 0);  // broken sorts first in the remote list
}

TEST(Gitpanel, FetchWithoutRemotesAndRefNames) {
  testkit::EnvGuard env;
  env.Set("HOME", env.Home().string());
  InitRepo(env.Home() / "r");
  auto none = Fetch(bg, (env.Home() / "r").string());
  EXPECT_EQ(none.first, 0);
  EXPECT_EQ(none.second->Message(), "no remote is configured");

  for (const char* ok : {"feature/login", "release/1.2", " padded "})
    EXPECT_TRUE(ValidateRefName(ok)) << ok;
  EXPECT_EQ(ValidateRefName("  ").error().Message(), "name is required");
  for (const char* bad : {".hidden", "-x", "a/", "/a", "a//b", "a..b", "x.lock", "a b", "a~b",
                          "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b", "a\tb",
                          "a\x01"
                          "b",
                          "a\u00a0b"}) {
    auto r = ValidateRefName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), testing::StartsWith("invalid name \"")) << bad;
  }
  EXPECT_EQ(internal::sectionForPath("junk\ndiff --git a/x b/x\n+1\ndiff --git a/y b/y\n+2\n", "y"),
            "diff --git a/y b/y\n+2\n");
}

}  // namespace
}  // namespace oru::platform::gitpanel
