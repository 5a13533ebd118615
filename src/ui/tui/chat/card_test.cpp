/*
 * Pins down what a tool-call card looks like. The usual path renders through New with a null style
 * set, strips the escapes and compares plain text, so a changed blank line or indent fails. Some
 * tests call the helpers underneath directly, or build a View by hand for settings that Opts does
 * not offer. Later ones draw a styled card on a terminal screen model, feed in broken UTF-8, and
 * scan raw output token by token for control sequences.
 */
#include "ui/tui/chat/card.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/termui/ansi.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/chat/internal/chrome.h"
#include "ui/tui/chat/internal/generic.h"

namespace oru::ui::tui::chat {
namespace {

namespace termui = platform::termui;
using namespace internal;

std::string Plain(std::string_view s) { return termui::StripEscapes(s); }

// The last line ends in a newline too, so the totals checked below also show that a final newline
// adds no line.
std::string Lines(int n, std::string_view prefix = "line ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

std::string Card(Opts o, int width = 60) { return Plain(New(nullptr, width, &o)); }

TEST(Cards, RendererSelection) {
  struct Case {
    std::string name;
    Family want;
  };
  // Names are trimmed and lower-cased before matching. An inner _mcp_ makes the family for
  // docker_mcp_fetch but not for my_mcp_tool, and mcpfoo lacks the underscore.
  for (const auto& c : std::vector<Case>{{"  Read_File ", Family::kRead},
                                         {"READ_FILE", Family::kRead},
                                         {"grep_search", Family::kFs},
                                         {"replace_file_content", Family::kEdit},
                                         {"write_to_file", Family::kWrite},
                                         {"run_command", Family::kShell},
                                         {"bash_output", Family::kProcess},
                                         {"browser_read", Family::kBrowser},
                                         {"computer", Family::kComputer},
                                         {"MCP__Notes__Add", Family::kMcp},
                                         {"docker_mcp_fetch", Family::kMcp},
                                         {"my_mcp_tool", Family::kGeneric},
                                         {"mcpfoo", Family::kGeneric},
                                         {"", Family::kGeneric}}) {
    EXPECT_EQ(FamilyFor(c.name), c.want) << c.name;
  }
  struct Parse {
    std::string name, server, tool;
    bool ok;
  };
  // Between double underscores the server name may hold single ones. With single underscores the
  // split comes at the first, so mcp_srv_do_it gives srv and do_it. A name without a server part
  // still parses, with the server left empty.
  for (const auto& p : std::vector<Parse>{{"mcp__my_srv__do_it", "my_srv", "do_it", true},
                                          {"mcp_srv_do_it", "srv", "do_it", true},
                                          {"docker_mcp_fetch", "", "fetch", true},
                                          {"mcp_____x", "", "x", true},
                                          {"read", "", "", false}}) {
    auto got = parseMCPName(p.name);
    EXPECT_EQ(got.server, p.server) << p.name;
    EXPECT_EQ(got.tool, p.tool) << p.name;
    EXPECT_EQ(got.ok, p.ok) << p.name;
  }
}

TEST(Cards, Collapsing) {
  // Eleven lines are shown in full although twelve collapse to ten, so the note does not appear
  // just to hide one line.
  Opts o{.ToolName = "thing", .Result = Lines(11)};
  EXPECT_NE(Card(o).find("line 11"), std::string::npos);
  EXPECT_EQ(Card(o).find("more lines"), std::string::npos);

  o.Result = Lines(12);
  std::string c = Card(o);
  EXPECT_NE(c.find("  line 10\n  … (2 more lines, 12 total, ctrl+o to expand)"), std::string::npos) << c;
  EXPECT_EQ(c.find("line 11"), std::string::npos);

  // When the result itself was cut the real total is not known, so the note leaves it out.
  o.Truncated = true;
  EXPECT_NE(Card(o).find("… (2 more lines, ctrl+o to expand)"), std::string::npos);
  o.Truncated = false;

  o.Expanded = true;
  c = Card(o);
  EXPECT_NE(c.find("line 12"), std::string::npos);
  EXPECT_EQ(c.find("ctrl+o"), std::string::npos);

  View v = newView(nullptr, 60, &o);
  // o is expanded by now, so the view is pointed at options that are not. It holds a pointer, so
  // plain must outlive the renders.
  Opts plain{.ToolName = "t"};
  v.opts = &plain;
  for (int i = 1; i <= 12; ++i) v.body.push_back({"row " + std::to_string(i)});
  // With tail set the last ten rows stay and the note comes first: 12 - 10 = 2 are hidden, so row
  // 3 follows it.
  v.tail = true;
  c = Plain(v.render());
  EXPECT_NE(c.find("  … (2 earlier lines, 12 total, ctrl+o to expand)\n  row 3"), std::string::npos) << c;
  EXPECT_EQ(c.find("row 2\n"), std::string::npos);
  // A family that keeps only part of its lines still reports the true total.
  v.tail = false;
  v.body.resize(3);
  // 40 counted less 3 shown gives 37, although body holds just those 3.
  v.bodyTotal = 40;
  v.limit = 3;
  EXPECT_NE(Plain(v.render()).find("… (37 more lines, 40 total"), std::string::npos);
}

TEST(Cards, StatesHeadersAndFooter) {
  // An error with no text and one that opens with "Context canceled." both read as canceled, and
  // further lines are dropped.
  EXPECT_EQ(Card({.ToolName = "t", .Result = "", .IsError = true}), "✗ T\n\n  Canceled.");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "Context canceled.\nmore", .IsError = true}),
            "✗ T\n\n  Canceled.");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "boom\nat a\nat b", .IsError = true}),
            "✗ T\n\n  boom\n  at a\n  at b");
  // Pending wins over an error, and the result is not shown yet.
  EXPECT_EQ(Card({.ToolName = "t", .Result = "x", .IsError = true, .Pending = true}),
            "◌ T\n\n  Waiting for tool response…");
  // Streaming with a blank result still waits; real output turns the card into a normal one.
  EXPECT_EQ(Card({.ToolName = "t", .Result = "  \n", .Streaming = true}), "◌ T\n\n  Waiting for tool response…");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "out", .Streaming = true}), "✓ T\n\n  out");
  // A given title replaces the whole header, icon included, and may span several lines.
  EXPECT_EQ(Card({.ToolName = "t", .Title = "first\nsecond\n", .Result = "r"}), "first\nsecond\n\n  r");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "r", .DurationMs = 1500}), "✓ T\n\n  r\n\n  took 1.5s");
  // The duration is held back while the call is pending.
  EXPECT_EQ(Card({.ToolName = "t", .Pending = true, .DurationMs = 1500}), "◌ T\n\n  Waiting for tool response…");
  Opts imgs{.ToolName = "t", .Truncated = true, .Images = {{"image/png", "x"}, {"", "y"}}};
  EXPECT_EQ(Card(imgs), "✓ T\n\n  [image: image/png]\n  [image]\n  output truncated");
  // An artifact line takes the place of the "output truncated" note and stands above the images.
  imgs.Artifact = "art_1";
  EXPECT_EQ(Card(imgs), "✓ T\n\n  artifact: art_1\n  [image: image/png]\n  [image]");
  // Lines are cut to the card width less two, trailing blanks dropped.
  EXPECT_EQ(Card({.ToolName = "t", .Result = std::string(30, 'x') + "   "}, 12), "✓ T\n\n  xxxxxxxxx…");
}

TEST(Cards, GenericFamily) {
  EXPECT_EQ(humanizeToolName("web.search_all"), "Web Search All");
  EXPECT_EQ(humanizeToolName("  "), "tool");
  auto args = [](std::string_view s) { return *decodeArgs(s); };
  // Known keys have a fixed rank, path before query, whatever their order in the call. Without any
  // of them the string whose key sorts first is taken, so alpha beats zeta.
  EXPECT_EQ(primaryArg(args(R"({"query":"q","path":"p"})")), "p");
  EXPECT_EQ(primaryArg(args(R"({"zeta":"z","alpha":"a","n":1})")), "a");
  EXPECT_EQ(primaryArg(args(R"({"n":1})")), "");
  // The ellipsis comes on top of the 60 kept characters, unlike at the card's edge, where it uses
  // up one of the cells.
  EXPECT_EQ(primaryArg(args(R"({"path":")" + std::string(61, 'p') + "\"}")), std::string(60, 'p') + "…");
  EXPECT_EQ(primaryArg(args(R"({"command":"a\nb"})")), "a⏎b");

  EXPECT_EQ(Card({.ToolName = "do_it", .Args = R"({"path":"x","n":[1,{}]})", .Result = "ok"}),
            "✓ Do It x\n\n  {\n    \"path\": \"x\",\n    \"n\": [\n      1,\n      {}\n    ]\n  }\n\n  ok");
  EXPECT_EQ(Card({.ToolName = "t", .Args = "{}", .Result = "ok"}), "✓ T\n\n  ok");
  // Arguments that cannot be decoded appear as raw text on a generic card, while the MCP card
  // leaves them out.
  EXPECT_EQ(Card({.ToolName = "t", .Args = "not json", .Result = "ok"}), "✓ T\n\n  not json\n\n  ok");
  EXPECT_EQ(Card({.ToolName = "mcp_srv_x", .Args = "not json", .Result = "ok"}), "✓ mcp srv x\n\n  ok");
  EXPECT_EQ(Card({.ToolName = "mcp__files__read_text", .Result = "ok"}), "✓ mcp files read_text\n\n  ok");
  EXPECT_EQ(Card({.ToolName = "docker_mcp_fetch", .Result = "ok"}), "✓ mcp fetch\n\n  ok");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "r", .Truncated = true, .Artifact = "a1"}),
            "✓ T\n\n  r\n\n  artifact: a1");

  // Unfinished JSON and JSON with a repeated key stay plain, and +++ lines without a --- line do
  // not make a diff. A heading makes Markdown even when it is not on the first line.
  EXPECT_EQ(detectShape("[1, 2]"), Shape::kJson);
  EXPECT_EQ(detectShape("{\"a\": 1"), Shape::kPlain);
  EXPECT_EQ(detectShape("{\"a\":1,\"a\":2}"), Shape::kPlain);
  EXPECT_EQ(detectShape("--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y"), Shape::kDiff);
  EXPECT_EQ(detectShape("+++ a\n+++ b"), Shape::kPlain);
  EXPECT_EQ(detectShape("intro\n## Heading"), Shape::kMarkdown);
  EXPECT_EQ(Card({.ToolName = "t", .Result = "[1,2]"}), "✓ T\n\n  [\n    1,\n    2\n  ]");
  EXPECT_EQ(Card({.ToolName = "t", .Result = "## Head\n\ntext"}), "✓ T\n\n  ## Head\n\n  text");

  // Starting from 3 shows that flexInt leaves its target alone when the text cannot be read;
  // starting from 0 could not tell that from a parsed zero. 7.9 is cut to 7, not rounded.
  int64_t n = 3;
  for (auto s : {"7", "\"7\"", "7.9", " 7 "}) {
    n = 3;
    flexInt(s, n);
    EXPECT_EQ(n, 7) << s;
  }
  n = 3;
  flexInt("\"seven\"", n);
  EXPECT_EQ(n, 3);
  bool b = false;
  for (auto s : {"Yes", "ON", "1"}) {
    b = false;
    flexBool(s, b);
    EXPECT_TRUE(b) << s;
  }
  // An empty string sets false, while an unknown word such as "maybe" leaves the target as it was.
  for (auto s : {"Off", "\"\""}) {
    b = true;
    flexBool(s, b);
    EXPECT_FALSE(b) << s;
  }
  b = true;
  flexBool("maybe", b);
  EXPECT_TRUE(b);
}

TEST(Cards, GoldenOnAVtermScreen) {
  auto st = styles::New(styles::DarkPalette());
  Opts o{.ToolName = "fetch_page", .Args = R"({"url":"http://x"})",
         .Result = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-old\n+new"};
  std::string card = New(&st, 40, &o);
  testkit::VtermScreen screen(40, 16);
  std::string crlf;
  // A bare line feed moves the cursor down without returning it to column 0, so the screen needs a
  // carriage return before it.
  for (char c : card) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  screen.Feed(crlf);
  std::vector<std::string> want = {"✓ Fetch Page http://x", "", "  {", "    \"url\": \"http://x\"",
                                   "  }", "", "  --- a/f", "  +++ b/f", "  @@ -1 +1 @@", "  -old", "  +new"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(screen.Row(static_cast<int>(i)), want[i]) << i;
  // Cells are addressed by column, then row: Cell(2, 9) is the "-" of "-old" in row 9, past the
  // two-cell indent.
  EXPECT_EQ(screen.Cell(0, 0).fg_r, 0xb5);  // the success icon
  EXPECT_TRUE(screen.Cell(2, 0).bold);      // the title
  EXPECT_EQ(screen.Cell(2, 9).fg_r, 0xcc);  // a removed line
  EXPECT_EQ(screen.Cell(2, 10).fg_g, 0xbd);  // an added line
  EXPECT_TRUE(screen.Cell(2, 8).bold);      // the hunk header
}

// Bytes that are not UTF-8, in the arguments and in the result, stay in the card as U+FFFD.
TEST(Cards, InvalidUtf8IsKeptAsReplacementCharacters) {
  struct Case {
    std::string tool, header;
  } cases[] = {
      {"bash", "bash $ ls caf\uFFFD"}, {"Read", "read f\uFFFD.txt"},
      {"Write", "write f\uFFFD.txt"},  {"fetch_page", "Fetch Page f\uFFFD.txt"},
      {"mcp_x_y", "mcp x y"},
  };
  for (const auto& c : cases) {
    Opts o{.ToolName = c.tool,
           .Args = "{\"command\":\"ls caf\xe9\",\"file_path\":\"f\xff.txt\",\"content\":\"c\"}",
           .Result = "caf\xe9 ok\n\xff\xfe end\nhalf \xe2\x82"};
    const std::string card = New(nullptr, 60, &o);
    EXPECT_TRUE(base::ValidUtf8(card)) << c.tool;
    const std::string plain = Plain(card);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "\u2713 " + c.header) << c.tool;
    // The two stray bytes \xff\xfe give two replacement characters, but the cut-off sequence
    // \xe2\x82 gives one.
    for (const char* kept : {"caf\uFFFD ok\n", "\uFFFD\uFFFD end\n", "half \uFFFD"}) {
      EXPECT_NE(plain.find(kept), std::string::npos) << c.tool << ": " << plain;
    }
  }
}

TEST(Cards, ToolTextCannotDriveTheTerminal) {
  // Every argument a family reads, each carrying an escape that would reach the terminal.
  const std::string bad = "a\\u001b]52;c;aGk=\\u0007\\u009b2J\\u001b[2Jb";
  std::string args = "{";
  for (const char* key : {"path", "file_path", "uri", "skill", "resource", "query", "pattern", "command", "cwd",
                          "old_content", "new_content", "content", "media_type", "action", "url", "ref", "value",
                          "key", "tab", "app", "title", "text", "process_id", "job_id", "kind", "state", "level"}) {
    args += "\"" + std::string(key) + "\":\"" + bad + "\",";
  }
  args += "\"edits\":[{\"start\":\"1#" + bad + "\",\"end\":\"2#x\",\"replacement\":\"" + bad + "\"}],";
  args += "\"modifiers\":[\"" + bad + "\"],\"wait\":{\"s\":\"" + bad + "\"}}";
  // The literal is split because a hex escape runs on through any hex digits, so "\x9b1" would be
  // read as one number.
  const std::string hostile = "out \x1b]52;c;aGk=\x07 \x1b[2J\xc2\x9b" "1m\a\b\n## md \x1b[31m\n";
  foundation::standard::Presentation p;
  p.title = "t\x1b]0;x\x07";
  p.subtitle = hostile;
  p.footer = {hostile};
  foundation::standard::PresentationBlock list;
  list.kind = foundation::standard::PresentationBlockKind("list");
  list.label = hostile;
  list.items = {{hostile, hostile, "number", ""}};
  // kv and img start as copies of list, so they carry its label and items as well.
  auto kv = list;
  kv.kind = foundation::standard::PresentationBlockKind("key_value");
  kv.rows = {{hostile, hostile}};
  auto img = list;
  img.kind = foundation::standard::PresentationBlockKind("image");
  img.ref = hostile;
  p.blocks = {list, kv, img};
  // Besides plain text, the results take the form of a numbered line, a search hit, a JSON object
  // and a JSON list, so code that takes such forms apart meets the same bytes.
  std::vector<std::string> results = {
      hostile, "1#A | " + hostile, "f.txt:1:" + hostile,
      R"({"skill_name":"a\u001b]0;x\u0007","state":{"id":"\u001b[2J","status":"\u009b2J"},"output":"\u001b]0;x\u0007"})",
      R"([{"id":"\u001b[2J","command":"\u001b]0;x\u0007","status":"\u009b2J"}])"};
  for (std::string tool : {"t\x1b]0;x\x07", "Read", "Grep", "Glob", "edit", "Write", "install_skill", "bash",
                           "process", "BashOutput", "browser", "computer", "mcp_x\x1b[2J"}) {
    for (const auto& result : results) {
      // The modes are plain, error, with a diff drawer, and with a presentation. 13 tools, 5
      // results and 4 modes make 260 cards.
      for (int mode = 0; mode < 4; ++mode) {
        Opts o{.ToolName = tool, .Args = args, .Result = result, .IsError = mode == 1,
               .Artifact = "a\x1b]0;t\x07", .Images = {{"image/\x1b[2Jpng", ""}}};
        // A diff drawer that echoes what it is given, as a careless one would.
        if (mode == 2) o.Diff = [](auto path, auto before, auto, int) { return std::string(path) + std::string(before); };
        if (mode == 3) o.Presentation = &p;
        std::string s = New(nullptr, 60, &o);
        termui::Token tok;
        std::string_view rest = s;
        while (!rest.empty()) {
          size_t n = termui::ScanToken(rest, true, tok);
          // Allowed are styling sequences, which are CSI ending in m, newlines and text. A cursor
          // move, a screen clear or an OSC string fails.
          if (tok.kind == termui::TokenKind::kCsi) {
            EXPECT_EQ(tok.final, 'm') << tool << " " << mode << " " << tok.raw;
          } else if (tok.kind == termui::TokenKind::kControl) {
            EXPECT_EQ(tok.raw, "\n") << tool << " " << mode;
          } else {
            EXPECT_EQ(tok.kind, termui::TokenKind::kText) << tool << " " << mode << " " << tok.raw;
          }
          rest.remove_prefix(n);
        }
      }
    }
  }
}

}  // namespace
}  // namespace oru::ui::tui::chat
