/*
 * Checks the read and file-search cards as plain text, from tool options through to the finished
 * card. The two card tests run tables of options against exact expected output, so spacing, tree
 * branches and the blank line before a body or footer are all part of the contract. A smaller test
 * pins the label and path-shortening helpers that the headers depend on, and the last assertions
 * call the hit parser directly.
 */
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "ui/tui/chat/card.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat {
namespace {

using namespace internal;

// Escape sequences are stripped, so the expectations cover text and alignment but not colour. The
// options are taken by value because New wants a pointer, and the local copy lives until the call
// is done.
std::string Card(Opts o, int width = 60) { return platform::termui::StripEscapes(New(nullptr, width, &o)); }

TEST(SharedHelpers, LabelsAndPaths) {
  // Underscores turn into spaces in "Read_File" but stay in " read_file ", and a name with nothing
  // but blanks falls back to "tool".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"ReadFile", "read file"}, {"Read_File", "read file"}, {" read_file ", "read_file"},
           {"SearchSymbols", "search symbols"}, {"Web2Go", "web2 go"}, {"__", "__"}, {"_A_", "a"},
           {"", "tool"}, {"  ", "tool"}}) {
    EXPECT_EQ(toolLabel(in), want) << in;
  }
  EXPECT_EQ(shortURI("./src/a.txt", 40), "src/a.txt");
  // Removing the "./" prefix here would leave nothing, so the path stays as it is.
  EXPECT_EQ(shortURI("./", 40), "./");
  EXPECT_EQ(shortURI("abcdefghijklmnop", 8), "abcdefghijklmnop");
  // The tail is kept because it holds the file name: one cell of ellipsis plus 11 characters makes
  // 12.
  EXPECT_EQ(shortURI("src/deeply/nested/file.cpp", 12), "…ed/file.cpp");
  // Width is counted in cells, not characters. Five wide characters and the ellipsis take 11
  // cells; a sixth would make 13, over the limit of 12.
  EXPECT_EQ(shortURI("日本語日本語日本語", 12), "…本語日本語");
}

TEST(ReadCards, Cases) {
  // Starts with both envelope lines, the echoed target and the snapshot, which must vanish before
  // the anchored text.
  const std::string body = "notes.txt\nsnapshot: r1\n1#AAAA0001 | alpha\n2#AAAA0002 | beta\n";
  struct Case {
    std::string name;
    Opts o;
    int width;
    std::string want;
  };
  // Several cases differ in one detail only. With no target, "src/notes.txt" stays because it is
  // relative, while "/src" is dropped as an echo. Both image cases set an artifact yet expect no
  // footer, and they look the same whether the renderer or the surrounding card writes the image
  // line. The parameter case mixes a quoted offset, which is accepted, with an end of 0, which is
  // left out.
  std::vector<Case> cases = {
      {"envelope stripped, anchors shown whole at 80",
       {.ToolName = "Read", .Args = R"({"file_path":"notes.txt"})", .Result = body}, 80,
       "✓ read notes.txt\n\n  1#AAAA0001 | alpha\n  2#AAAA0002 | beta"},
      {"gutter at most a quarter of the width: the line number alone",
       {.ToolName = "Read", .Args = R"({"file_path":"notes.txt"})",
        .Result = "19#9C31AB22 | x\n2#AAAA0002 | y"}, 40,
       "✓ read notes.txt\n\n         19 | x\n          2 | y"},
      {"parameters: range query, offset, limit, search and media",
       {.ToolName = "read_file",
        .Args = R"({"path":"a","query":{"start":10,"end":0},"offset":"3","limit":5,)"
                R"("search":{"max_results":4,"depth":"deep"},"media":{"detail":"high"}})",
        .Result = "x | y"}, 120,
       "✓ read_file a (start=10, offset=3, limit=5, max_results=4, depth=deep, detail=high)\n\n  x | y"},
      {"string query and skill target",
       {.ToolName = "skill", .Args = R"({"skill":"pdf","resource":"/ref/x.md/","query":"foo"})",
        .Result = "text"}, 80,
       "✓ skill pdf/ref/x.md (q=foo)\n\n  └─ text"},
      {"a tree with a bounded-listing marker",
       {.ToolName = "Read", .Args = R"({"path":"src"})",
        .Result = "src\ndir/\na.txt\nb.txt\n[bounded directory listing: 3 more entries]"}, 80,
       "✓ read src\n\n  ├─ dir/\n  ├─ a.txt\n  └─ b.txt\n  [bounded directory listing: 3 more entries]"},
      {"empty target: a relative first line stays",
       {.ToolName = "read_goal", .Result = "src/notes.txt\nplain"}, 80,
       "✓ read_goal\n\n  ├─ src/notes.txt\n  └─ plain"},
      {"empty target: a bare absolute path is an echo",
       {.ToolName = "read_goal", .Result = "/src\nplain"}, 80, "✓ read_goal\n\n  └─ plain"},
      {"image without attachment",
       {.ToolName = "Read", .Args = R"({"file_path":"p.png"})", .Result = "Read image file [image/png]",
        .Artifact = "a1"}, 80,
       "✓ read p.png\n\n  [image: image/png]"},
      {"image with attachment: the chrome lists it",
       {.ToolName = "Read", .Args = R"({"file_path":"p.png"})", .Result = "Read image file [image/png]",
        .Artifact = "a1", .Images = {{"image/png", "x"}}}, 80,
       "✓ read p.png\n\n  [image: image/png]"},
      {"artifact footer", {.ToolName = "Read", .Result = "1 | a", .Artifact = "art"}, 80,
       "✓ read\n\n  1 | a\n\n  artifact: art"},
      {"errors belong to the chrome",
       {.ToolName = "Read", .Args = R"({"file_path":"x"})", .Result = "no such file", .IsError = true}, 80,
       "✗ read x\n\n  no such file"},
      {"pending", {.ToolName = "Read", .Args = R"({"file_path":"x"})", .Pending = true}, 80,
       "◌ read x\n\n  Waiting for tool response…"},
      {"arguments that do not decode", {.ToolName = "Read", .Args = "{nope", .Result = "1 | a"}, 80,
       "✓ read\n\n  1 | a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o, c.width), c.want) << c.name;
}

TEST(FsCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  // The tool name picks the layout, not the shape of the result: "s1:2: x" would parse as a hit,
  // but session_search draws it as a tree. Listing tools also ignore pattern and query in the
  // header and show "." when no folder is given.
  std::vector<Case> cases = {
      {"grep hits aligned, the summary names pattern and folder",
       {.ToolName = "Grep", .Args = R"({"pattern":"needle","path":"src"})",
        .Result = "a.txt:7: x\nsrc/long.cpp:120:y\nC:\\x\\notes.txt:12:text\n-- context"},
       "✓ grep needle in src\n\n  a.txt:7          x\n  src/long.cpp:120 y\n  C:\\x\\notes.txt:12:text\n  -- context"},
      {"grep without folder", {.ToolName = "grep", .Args = R"({"pattern":"needle"})", .Result = "f:1:x"},
       "✓ grep needle\n\n  f:1 x"},
      {"glob shows only its folder, the echo is dropped",
       {.ToolName = "Glob", .Args = R"({"pattern":"**/*.go","path":"/w"})", .Result = "/w\na.go\nb.go"},
       "✓ glob /w\n\n  ├─ a.go\n  └─ b.go"},
      {"listing without folder", {.ToolName = "ToolSearch", .Args = R"({"query":"x"})", .Result = "a\nb"},
       "✓ tool search .\n\n  ├─ a\n  └─ b"},
      {"a search result is a tree, never hits",
       {.ToolName = "session_search", .Result = "s1:2: x"}, "✓ session_search .\n\n  └─ s1:2: x"},
      {"find names pattern and folder",
       {.ToolName = "find", .Args = R"({"glob":"*.h","DirectoryPath":"./inc"})", .Result = "x.h",
        .Artifact = "big"},
       "✓ find *.h in inc\n\n  └─ x.h\n\n  artifact: big"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o), c.want) << c.name;
  // A prefix wider than 60 cells gets one space before its text.
  std::string wide(70, 'f');
  // The prefix is 72 cells against a column capped at 60, so the padding works out as 60 - 72 + 1
  // = -11 and is raised to 1.
  EXPECT_EQ(Card({.ToolName = "grep", .Result = wide + ":1:t"}, 200), "✓ grep\n\n  " + wide + ":1 t");
  auto hit = parseHit("a.txt:7: x");
  ASSERT_TRUE(hit);
  // One space after the second colon is dropped, so it does not upset the alignment.
  EXPECT_EQ(hit->text, "x");
  // A blank file name is no hit, even with a valid number.
  EXPECT_FALSE(parseHit(" :1:x"));
  // The number must be digits throughout; "1x" is refused.
  EXPECT_FALSE(parseHit("a:1x:y"));
}

}  // namespace
}  // namespace oru::ui::tui::chat
