/*
 * Checks prompt loading against real files in temporary home and workspace folders. The cases
 * cover which template wins when names collide, how name and description fall back to the file's
 * name and body, which directory entries are passed over, and what missing folders or empty roots
 * give. Each test builds its own folders, so no state passes between them.
 */
#include "ui/controlplane/prompts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "ui/tui/templates.h"

namespace oru::ui::controlplane {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(PromptSpecsTest, HomeWinsAndFieldsFallBack) {
  testkit::TempDir home, ws;
  const fs::path wdir = ws.Path() / ".agents" / "prompts";
  const fs::path hdir = home.Path() / "prompts";
  Write(wdir / "review.md", "workspace review");
  // Two blank lines come first, then 70 letters between spaces: the description must be the
  // trimmed line cut to 60 letters plus "...".
  Write(wdir / "long.md", "\n   \n  " + std::string(70, 'x') + "  \nsecond");
  Write(wdir / "b.md", "---\nname: alias\ndescription: from b\nargument-hint: <file>\n---\nbody");
  // Shares the name alias with b.md and sorts after it, so it replaces that summary whole; the
  // argument hint of b.md must not survive.
  Write(wdir / "c.md", "---\nname: alias\n---\nlater file wins");
  Write(wdir / "notes.txt", "ignored");
  Write(wdir / "README.MD", "ignored: the ending is case-sensitive");
  // A folder with the .md ending must not be taken for a template.
  fs::create_directories(wdir / "dir.md");
  Write(hdir / "review.md", "home review");

  auto specs = LoadPromptSpecs(home.Path().string(), ws.Path().string());
  // The three are alias, long and review; the two files named alias count once, as do the two
  // named review.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "alias");
  EXPECT_EQ(specs[0].description, "later file wins");
  EXPECT_EQ(specs[0].argument_hint, "");
  EXPECT_EQ(specs[0].path, (wdir / "c.md").string());
  EXPECT_EQ(specs[1].name, "long");
  EXPECT_EQ(specs[1].description, std::string(60, 'x') + "...");
  EXPECT_EQ(specs[2].name, "review");
  EXPECT_EQ(specs[2].description, "home review");
  EXPECT_EQ(specs[2].path, (hdir / "review.md").string());

  // Loaded directly, b.md still yields its own fields, as the name clash matters only to the list.
  auto b = LoadPromptSpec((wdir / "b.md").string());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->description, "from b");
  EXPECT_EQ(b->argument_hint, "<file>");
  EXPECT_FALSE(LoadPromptSpec((wdir / "absent.md").string()));
}

// A hostile project folder: a FIFO, a link to an endless device and an oversized file are left
// out without blocking or filling memory.
TEST(PromptSpecsTest, OnlyBoundedRegularFilesAreRead) {
  testkit::TempDir home, ws;
  const fs::path wdir = ws.Path() / ".agents" / "prompts";
  Write(wdir / "ok.md", "fine");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo((wdir / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", wdir / "zero.md");
  // One byte over the limit, the smallest size that must be refused.
  Write(wdir / "big.md", std::string(tui::kPromptFileLimit + 1, 'x'));
  auto specs = LoadPromptSpecs(home.Path().string(), ws.Path().string());
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "ok");
  EXPECT_FALSE(tui::ReadPromptFile((wdir / "fifo.md").string()));
  EXPECT_FALSE(tui::ReadPromptFile((wdir / "big.md").string()));
}

TEST(PromptSpecsTest, MissingFoldersAndRoots) {
  testkit::TempDir home;
  EXPECT_TRUE(LoadPromptSpecs(home.Path().string(), (home.Path() / "none").string()).empty());
  // An unknown root is left out rather than read relative to the current directory.
  EXPECT_EQ(PromptSearchDirs("", "/w"), std::vector<std::string>{"/w/.agents/prompts"});
  // The home folder comes last, which is what lets its templates override the workspace's.
  EXPECT_EQ(PromptSearchDirs("/h", "/w"),
            (std::vector<std::string>{"/w/.agents/prompts", "/h/prompts"}));
}

}  // namespace
}  // namespace oru::ui::controlplane
