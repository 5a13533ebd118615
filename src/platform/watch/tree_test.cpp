#include "platform/watch/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testkit/temp_dir.h"

namespace oru::platform::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes changes until want are all seen or a generous deadline passes.
std::set<std::string> TakeUntil(Tree& t, const std::set<std::string>& want) {
  std::set<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    t.Wait(base::Context::Background(), 200ms);
    for (auto& p : t.Take(nullptr)) seen.insert(p);
    if (std::includes(seen.begin(), seen.end(), want.begin(), want.end())) break;
  }
  return seen;
}

TEST(Tree, ReportsFilesOfTheWholeTreeButNotSkippedFolders) {
  testkit::TempDir tmp;
  const fs::path root = tmp.Path();
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(root / "out");
  auto made = Tree::New(root.string(), [](std::string_view rel) { return rel == "out"; });
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  Tree& t = **made;
  EXPECT_FALSE(t.Pending());

  std::ofstream(root / "src" / "deep" / "a.go") << "x";
  std::ofstream(root / "out" / "gen.go") << "x";
  // A folder moved in with a file already inside, then a file in the new folder.
  testkit::TempDir staging_dir;
  const fs::path staging = staging_dir.Path();
  fs::create_directories(staging / "pkg");
  std::ofstream(staging / "pkg" / "b.go") << "x";
  fs::rename(staging / "pkg", root / "pkg");
  auto seen = TakeUntil(t, {"src/deep/a.go", "pkg/b.go"});
  EXPECT_TRUE(seen.contains("src/deep/a.go"));
  EXPECT_TRUE(seen.contains("pkg/b.go"));
  EXPECT_FALSE(seen.contains("out/gen.go"));

  std::ofstream(root / "pkg" / "c.go") << "x";
  fs::remove_all(root / "src");
  seen = TakeUntil(t, {"pkg/c.go", "src"});
  EXPECT_TRUE(seen.contains("pkg/c.go"));
  EXPECT_TRUE(seen.contains("src"));  // a removed folder is reported as itself
}

TEST(Tree, WakeEndsAWait) {
  testkit::TempDir tmp;
  auto t = Tree::New(tmp.Path().string(), nullptr);
  ASSERT_TRUE(t.has_value());
  (*t)->Wake();
  EXPECT_FALSE((*t)->Wait(base::Context::Background(), 10s));  // returns at once, nothing queued
}

}  // namespace
}  // namespace oru::platform::watch
