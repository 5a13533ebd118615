#include "platform/gitworktree/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitworktree {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SnapshotTest : public RepoTest {
 protected:
  void SetUp() override { InitRepo(Repo()); }
  std::string Repo() const { return Dir("repo"); }
  void Write(const std::string& rel, const std::string& text) {
    WriteFile(fs::path(Repo()) / rel, text);
  }
  Snapshot MustDetect(const std::string& dir) {
    auto s = Detect(Bg(), dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : Snapshot{};
  }
};

TEST_F(SnapshotTest, CleanTreeAndNonRepositories) {
  Snapshot s = MustDetect(Repo());
  EXPECT_TRUE(s.Clean());
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(fs::canonical(s.root), fs::canonical(Repo()));
  EXPECT_TRUE(Diff(s, MustDetect(Repo())).Empty());
  fs::create_directories(Dir("plain"));
  EXPECT_TRUE(Detect(Bg(), Dir("plain")).error().Is(ErrNotWorkTree()));
  EXPECT_TRUE(Detect(Bg(), "  ").error().Is(ErrNotWorkTree()));
  EXPECT_EQ(nlohmann::json(s)["files"], nlohmann::json::object());
}

TEST_F(SnapshotTest, StatusesCountsAndDigests) {
  CommitFile(Repo(), "a.txt", "1\n2\n3\n", "a");
  CommitFile(Repo(), "old.txt", "x\n", "old");
  Write("a.txt", "1\n2\nthree\n4\n");
  Write("new.txt", "one\ntwo\nthree");
  Write("empty.txt", "");
  Git(Repo(), {"mv", "old.txt", "moved.txt"});
  Git(Repo(), {"rm", "-q", "README.md"});
  Write("bin.dat", std::string("\0\1\2", 3));
  Git(Repo(), {"add", "bin.dat"});
  Snapshot s = MustDetect(Repo() + "/");
  EXPECT_EQ(s.files.at("a.txt").status, "modified");
  EXPECT_EQ(s.files.at("a.txt").added, 2);
  EXPECT_EQ(s.files.at("a.txt").deleted, 1);
  EXPECT_EQ(s.files.at("a.txt").worktree_status, "M");
  EXPECT_EQ(s.files.at("new.txt").status, "untracked");
  EXPECT_EQ(s.files.at("new.txt").added, 3);
  EXPECT_EQ(s.files.at("empty.txt").added, 0);
  EXPECT_EQ(s.files.at("moved.txt").status, "renamed");
  EXPECT_FALSE(s.files.contains("old.txt"));
  EXPECT_EQ(s.files.at("README.md").status, "deleted");
  EXPECT_EQ(s.files.at("README.md").digest, "absent");
  EXPECT_EQ(s.files.at("bin.dat").status, "added");
  EXPECT_EQ(s.files.at("bin.dat").added, 0);
}

TEST_F(SnapshotTest, DiffReportsWhatTheTurnChanged) {
  CommitFile(Repo(), "a.txt", "1\n", "a");
  CommitFile(Repo(), "b.txt", "1\n", "b");
  Write("a.txt", "changed before\n");
  Write("b.txt", "changed before\n");
  Snapshot before = MustDetect(Repo());
  Write("a.txt", "changed again\n");               // edited during the turn
  Git(Repo(), {"checkout", "-q", "--", "b.txt"});  // restored during the turn
  Write("c.txt", "x\ny\n");
  Changes c = Diff(before, MustDetect(Repo()));
  ASSERT_EQ(c.files.size(), 3u);
  EXPECT_EQ(c.files[0].path, "a.txt");
  EXPECT_EQ(c.files[1].path, "b.txt");
  EXPECT_EQ(c.files[1].status, "reverted");
  EXPECT_EQ(c.files[1].added, 0);
  EXPECT_EQ(c.files[2].path, "c.txt");
  EXPECT_EQ(c.added, 1 + 2);
  EXPECT_EQ(nlohmann::json(c)["files"][1]["status"], "reverted");
}

TEST_F(SnapshotTest, DetachedHeadAndNoCommits) {
  Git(Repo(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(MustDetect(Repo()).branch, "HEAD");
  InitRepo(Dir("fresh"), false);
  WriteFile(fs::path(Dir("fresh")) / "staged.txt", "a\nb\n");
  Git(Dir("fresh"), {"add", "staged.txt"});
  WriteFile(fs::path(Dir("fresh")) / "loose.txt", "a\n");
  Snapshot s = MustDetect(Dir("fresh"));
  EXPECT_EQ(s.files.at("staged.txt").status, "added");
  EXPECT_EQ(s.files.at("staged.txt").added, 0);
  EXPECT_EQ(s.files.at("loose.txt").status, "untracked");
  auto patch = Patch(Bg(), Dir("fresh"), "staged.txt", 0);
  ASSERT_TRUE(patch.has_value()) << patch.error().Message();
  EXPECT_THAT(*patch, HasSubstr("+a\n+b"));
}

TEST_F(SnapshotTest, LargeFilesUseSizeAndTime) {
  Write("big.bin", std::string(3 * 1024 * 1024, 'x'));
  auto f = MustDetect(Repo()).files.at("big.bin");
  EXPECT_EQ(f.added, 0);
  EXPECT_THAT(f.digest, ::testing::StartsWith("stat:3145728:"));
}

TEST_F(SnapshotTest, Patches) {
  std::string body;
  for (int i = 0; i < 50; ++i) body += "line " + std::to_string(i) + "\n";
  CommitFile(Repo(), "f.txt", body, "f");
  Write("f.txt", body + "more\n");
  auto whole = Patch(Bg(), Repo(), "f.txt", 0).value();
  EXPECT_THAT(whole, HasSubstr("+more"));
  EXPECT_EQ(Patch(Bg(), Repo(), Repo() + "/f.txt", 10).value(),
            whole.substr(0, 10) + "\n… patch truncated\n");
  EXPECT_EQ(Patch(Bg(), Repo(), "README.md", 0).value(), "");
  Write("u.txt", "new\n");
  EXPECT_THAT(Patch(Bg(), Repo(), "u.txt", 0).value(), HasSubstr("+new"));
  EXPECT_THAT(Patch(Bg(), Repo(), "../outside.txt", 0).error().Message(),
              HasSubstr("is outside the repository"));
  Write("..dots", "x\n");
  EXPECT_TRUE(Patch(Bg(), Repo(), "..dots", 0).has_value());
}

TEST(ParseHelpers, StatusAndCounts) {
  auto entries =
      internal::parseStatus(std::string("R  new.txt\0old.txt\0?? dir\\x.txt\0UU c.txt\0", 41));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "new.txt");
  EXPECT_EQ(entries[0].status, "renamed");
  EXPECT_EQ(entries[1].path, "dir/x.txt");
  EXPECT_EQ(entries[2].status, "conflict");
  auto counts =
      internal::lineCounts(std::string("3\t1\ta.txt\0-\t-\tbin\0"
                                       "2\t0\t\0old\0new\0",
                                       31));
  EXPECT_EQ(counts.at("a.txt"), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(counts.at("bin"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(counts.at("new"), (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_FALSE(counts.contains("old"));
  EXPECT_EQ(internal::parseCount("12a"), 0);
}

}  // namespace
}  // namespace oru::platform::gitworktree
