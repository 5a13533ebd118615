/*
 * Checks mention parsing, the workspace walk, the popup and the file index. The parser is driven
 * from a table; the walk runs on real temporary directories. The popup test types through the
 * model fixture, so opening, filtering, inserting and closing are exercised together, and the
 * index test moves a fake clock to control expiry.
 */
#include "ui/tui/mentions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace fs = std::filesystem;
using testing::ModelFixture;

// Creates missing parent directories first, since an ofstream cannot.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Rows with found set to false leave start and query unused. The last row shows that the later of
// two mentions wins.
TEST(MentionTokenTest, Table) {
  struct Case {
    std::string_view text;
    bool found;
    size_t start;
    std::string_view query;
  } cases[] = {
      {"@", true, 0, ""},
      {"see @ma", true, 4, "ma"},
      {"line\n@ma", true, 5, "ma"},
      {"mail a@b.c", false, 0, ""},
      {"see @ma x", false, 0, ""},
      {"see @\"my fi", true, 4, "my fi"},
      {"see @\"my file\"", false, 0, ""},
      {"see @\"my\tfile", false, 0, ""},
      {"no mention", false, 0, ""},
      {"a @b @c", true, 5, "c"},
  };
  for (const auto& c : cases) {
    auto t = CompletionToken(c.text);
    ASSERT_EQ(t.has_value(), c.found) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->start, c.start) << c.text;
    EXPECT_EQ(t->query, c.query) << c.text;
  }
}

TEST(WalkWorkspaceTest, PrunesHiddenAndToolDirsAndLongPaths) {
  testkit::TempDir dir;
  auto root = dir.Path();
  Touch(root / "b.txt");
  // A hidden file stays listed, while the hidden directory ".hidden" below is pruned.
  Touch(root / "a" / ".env");
  Touch(root / "a" / "z.go");
  Touch(root / ".hidden" / "x");
  // Shows that pruning also works below the root. As directories themselves are not listed, "src"
  // leaves no entry.
  Touch(root / "src" / "node_modules" / "m.js");
  Touch(root / "node_modules" / "n.js");
  Touch(root / "build" / "o.o");
  std::string long_name(201 - 2, 'l');  // "a/" + 199 bytes = 201
  Touch(root / "a" / long_name);
  std::string fits(200 - 2, 'f');
  Touch(root / "a" / fits);
  auto w = WalkWorkspace(root.string());
  EXPECT_FALSE(w.partial);
  EXPECT_EQ(w.paths, (std::vector<std::string>{"a/.env", "a/" + fits, "a/z.go", "b.txt"}));
  // A root that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(WalkWorkspace((root / "missing").string()).paths.empty());
}

TEST(FileMentionTest, PopupOpensFiltersAndInserts) {
  testkit::TempDir dir;
  Touch(dir.Path() / "docs" / "main guide.md");
  Touch(dir.Path() / "src" / "main.cc");
  Touch(dir.Path() / "zeta.txt");
  ModelFixture f;
  f.m->config.working_directory = dir.Path().string();

  // Typed one character at a time, as a user would, so the popup opens on the "@" itself.
  for (char c : std::string_view("fix @")) f.Type(std::string(1, c));
  ASSERT_TRUE(f.m->completions->IsOpen());
  EXPECT_EQ(f.m->completions->Items().size(), 3u);
  // "fix " is four bytes long, so the "@" sits at offset 4.
  EXPECT_EQ(f.m->completion_start, 4);
  f.Type("m");
  f.Type("a");
  // "ma" keeps the two paths containing "main" and drops "zeta.txt".
  ASSERT_EQ(f.m->completions->Items().size(), 2u);
  const std::string popup = f.m->RenderCompletions(80);
  EXPECT_NE(popup.find("FILES"), std::string::npos);
  // The selected row stands out in the theme's selected completion style.
  const auto& full = *f.m->screen.styles.Get(f.m->config.theme, f.m->dark_background).full;
  // The \x01 marks where the styled text begins; cutting there leaves just the opening style
  // sequence to search for in the popup.
  std::string selected = platform::termui::Styled(full.Completion.Selected.CellStyle(), "\x01");
  selected.resize(selected.find('\x01'));
  ASSERT_FALSE(selected.empty());
  EXPECT_NE(popup.find(selected), std::string::npos) << popup;
  // "src/main.cc" ranks first: its stem begins with the query.
  f.Key("enter");
  EXPECT_EQ(f.m->composer.input, "fix src/main.cc ");
  EXPECT_EQ(f.m->composer.cursor_pos, f.m->composer.input.size());
  // Insertion clears the offset, so a second insertion without a new mention would do nothing.
  EXPECT_EQ(f.m->completion_start, -1);
  EXPECT_FALSE(f.m->completions->IsOpen());
  EXPECT_EQ(f.m->RenderCompletions(80), "");

  // A path with a space is quoted; a space typed in the plain form closes the popup.
  f.Type("@");
  f.Type("g");
  f.Type("u");
  ASSERT_TRUE(f.m->completions->IsOpen());
  f.Key("enter");
  EXPECT_EQ(f.m->composer.input, "fix src/main.cc \"docs/main guide.md\" ");
  f.Type("@");
  f.Type("z");
  ASSERT_TRUE(f.m->completions->IsOpen());
  // The space makes CompletionToken return nothing for the unquoted "@z", which closes the popup.
  f.Type(" ");
  EXPECT_FALSE(f.m->completions->IsOpen());

  // Esc closes the popup without touching the text.
  f.Type("@");
  f.Key("esc");
  EXPECT_FALSE(f.m->completions->IsOpen());
  // Esc resets the offset through the closed message, while the typed "@" stays in the input.
  EXPECT_EQ(f.m->completion_start, -1);
  EXPECT_TRUE(f.m->composer.input.ends_with("@"));
}

TEST(FileMentionTest, IndexIsReusedFor30SecondsPerRoot) {
  testkit::TempDir dir;
  testkit::TempDir other;
  Touch(dir.Path() / "one");
  Touch(other.Path() / "two");
  ModelFixture f;
  f.m->config.working_directory = dir.Path().string();
  EXPECT_EQ(f.m->WorkspaceFiles().size(), 1u);
  Touch(dir.Path() / "later");
  // At 29 seconds the index is still in use, so the file added meanwhile is not seen.
  f.clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(f.m->WorkspaceFiles().size(), 1u);
  // One more second makes the age exactly 30, which fails the strict less-than test and triggers a
  // new walk.
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.m->WorkspaceFiles().size(), 2u);
  // The clock does not move here; the different root alone makes the index unusable.
  f.m->config.working_directory = other.Path().string();
  EXPECT_EQ(f.m->WorkspaceFiles(), (std::vector<std::string>{"two"}));
  // An empty working directory returns before the index is consulted, so the cached paths do not
  // leak through.
  f.m->config.working_directory.clear();
  EXPECT_TRUE(f.m->WorkspaceFiles().empty());
}

}  // namespace
}  // namespace oru::ui::tui
