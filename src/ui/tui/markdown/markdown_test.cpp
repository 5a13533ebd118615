/*
 * Checks the Markdown renderer from three sides: the plain text of its lines, the cells that
 * result when its output is fed to a terminal screen, and the pool of shared entries behind the
 * renderers. Most tests get their renderer from Make and compare through PlainLines, which hides
 * styling and padding; ExpectOnlySgr and OnScreen cover what that hides. Wrapping happens two
 * columns short of the requested width, so 40 means lines of at most 38.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/markdown/renderer.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::markdown {
namespace {

namespace termui = platform::termui;

// Built on first use and kept for the whole run, so the references to its sheets handed out here
// stay valid.
const styles::Styles& Dark() {
  static const styles::Styles s = styles::New(styles::DarkPalette());
  return s;
}

// The message is asked for only when the result failed, as a good result has no error to read.
Renderer Make(int width, const styles::StyleConfig& sheet = Dark().Markdown) {
  auto r = NewRenderer(width, true, sheet, "oru");
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return std::move(*r);
}

// Trailing spaces are cut because code rows are padded with them. The piece after the last line
// break is kept too, so "a\n" gives "a" and an empty line.
std::vector<std::string> PlainLines(std::string_view rendered) {
  std::vector<std::string> out;
  std::string plain = termui::StripEscapes(rendered);
  size_t start = 0;
  while (true) {
    size_t nl = plain.find('\n', start);
    std::string line = plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The Markdown rendered at width onto a terminal screen of that width, each line break fed as
// the carriage return and line feed a terminal needs.
std::unique_ptr<testkit::VtermScreen> OnScreen(int width, int rows, std::string_view markdown) {
  auto screen = std::make_unique<testkit::VtermScreen>(width, rows);
  std::string crlf;
  for (char c : Make(width).Render(markdown)) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  screen->Feed(crlf);
  return screen;
}

// Every escape in the text is an SGR.
void ExpectOnlySgr(std::string_view s) {
  termui::Token tok;
  while (!s.empty()) {
    // The scan returns the bytes it used, and they are removed at the end of the round, so the
    // loop walks the text token by token.
    size_t n = termui::ScanToken(s, true, tok);
    if (tok.kind == termui::TokenKind::kCsi) {
      EXPECT_EQ(tok.final, 'm') << "escape " << tok.raw;
    } else if (tok.kind == termui::TokenKind::kControl) {
      // The line break is the one control allowed; a carriage return or a tab fails here.
      EXPECT_EQ(tok.raw, "\n");
    } else {
      EXPECT_EQ(tok.kind, termui::TokenKind::kText) << tok.raw;
    }
    s.remove_prefix(n);
  }
}

const char kAnswer[] =
    "# Plan\n\n"
    "Some *emph* and **bold** text with `code` and a [link](http://x.y) that wraps around.\n\n"
    "- one\n- [x] done\n  - nested\n\n"
    "1. first\n2. second\n\n"
    "> quoted words\n\n"
    "| name | n |\n|:-----|--:|\n| alpha | 1 |\n| b | 22 |\n\n"
    "```go\nfunc main() {}\n```\n\n"
    "## Next\n\n~~gone~~ :rocket:\n";

TEST(Markdown, GoldenTextAtWidth40) {
  Renderer r = Make(40);
  std::string out = r.Render(kAnswer);
  // The first-level heading loses its marks and gains a blank in front, while the second-level one
  // keeps "##". The numbers in the table are pushed right by the "--:" column.
  std::vector<std::string> want = {
      " Plan",
      "",
      "Some emph and bold text with  code",
      "and a link http://x.y that wraps",
      "around.",
      "",
      "• one",
      "[✓] done",
      "    • nested",
      "",
      "1. first",
      "2. second",
      "",
      "│ quoted words",
      "",
      "name  │  n",
      "──────┼───",
      "alpha │  1",
      "b     │ 22",
      "",
      "func main() {}",
      "",
      "## Next",
      "",
      "gone 🚀",
  };
  EXPECT_EQ(PlainLines(out), want);
  ExpectOnlySgr(out);
  // 38 is the wrap width for 40, counted in terminal columns rather than bytes.
  for (const auto& line : PlainLines(out)) EXPECT_LE(termui::StringWidth(line), 38) << line;
}

// Layouts the golden answer does not reach, at width 30 (wrap 28).
TEST(Markdown, PlainLayoutsAtWidth30) {
  // In the table the first column with its blank takes 4 columns, the bar and a blank 2, which
  // leaves 22 of 28 for the text: "that cannot fit in one" fills them exactly. In the byte cases a
  // cut sequence such as \xe2\x82 becomes one replacement character, not one for each byte.
  struct Case {
    std::string source;
    std::vector<std::string> want;
  } cases[] = {
      // Too wide: the widest column gives way and its cells wrap inside it.
      {"| key | description |\n|---|---|\n| a | a long description that cannot fit in one row |\n",
       {"key │ description", "────┼───────────────────────", "a   │ a long description",
        "    │ that cannot fit in one", "    │ row"}},
      // A bare address is shown once, not as text and then address.
      {"see https://x.y/z now", {"see https://x.y/z now"}},
      // Bytes that are not UTF-8 stay as replacement characters.
      {"bad \xff byte and \xe2\x82 cut", {"bad \uFFFD byte and \uFFFD cut"}},
      {"| a\xc3 |\n|---|\n| \xf0\x9f |\n", {"a\uFFFD", "──", "\uFFFD"}},
  };
  Renderer r = Make(30);
  for (const auto& c : cases) {
    std::string out = r.Render(c.source);
    EXPECT_EQ(PlainLines(out), c.want) << c.source;
    ExpectOnlySgr(out);
    for (const auto& line : PlainLines(out)) EXPECT_LE(termui::StringWidth(line), 28) << line;
  }
}

// Bold that wraps is still bold on the next line, and only the bold words are.
TEST(Markdown, BoldSpanWrapsWithItsAttribute) {
  // The first row holds 24 columns; " over" would make 29, more than the 28 allowed, so the break
  // falls inside the bold span.
  auto on = OnScreen(30, 4, "lead **bold words that run over the wrap width** tail");
  const testkit::VtermScreen& screen = *on;
  ASSERT_EQ(screen.Row(0), "lead bold words that run");
  ASSERT_EQ(screen.Row(1), "over the wrap width tail");
  EXPECT_FALSE(screen.Cell(0, 0).bold);
  for (int col : {5, 23}) EXPECT_TRUE(screen.Cell(col, 0).bold) << col;
  // Columns 0, 5 and 18 are the first letters of "over" and "the" and the last of "width"; "tail"
  // starts at 20 and must be plain again.
  for (int col : {0, 5, 18}) EXPECT_TRUE(screen.Cell(col, 1).bold) << col;
  EXPECT_FALSE(screen.Cell(20, 1).bold);
}

// Cell takes the column first and then the row. The code block lands on row 4, after the heading,
// the paragraph and a margin line behind each.
TEST(Markdown, AttributesOnAVtermScreen) {
  auto on = OnScreen(40, 10, "# Head\n\nplain **bold** `code`\n\n```\nx\n```\n");
  const testkit::VtermScreen& screen = *on;
  EXPECT_EQ(screen.Row(0), " Head");
  auto h = screen.Cell(1, 0);
  EXPECT_TRUE(h.bold);
  EXPECT_FALSE(h.bg_default);
  EXPECT_EQ(screen.Row(2), "plain bold  code");
  EXPECT_FALSE(screen.Cell(0, 2).bold);
  EXPECT_TRUE(screen.Cell(6, 2).bold);
  auto code = screen.Cell(12, 2);  // inside the inline code
  EXPECT_FALSE(code.bg_default);
  EXPECT_EQ(code.fg_r, 0x8a);
  // A code line is padded to the wrap width on the code background.
  EXPECT_FALSE(screen.Cell(37, 4).bg_default);
  // Columns 0 to 37 make up the 38 of the wrap width, so 38 is the first one outside the block.
  EXPECT_TRUE(screen.Cell(38, 4).bg_default);
}

TEST(Markdown, ModelTextCannotDriveTheTerminal) {
  Renderer r = Make(60);
  // Puts control sequences into a paragraph, a code block and table cells, since each is drawn
  // differently. The literals are split after \x9b because the 2 that follows would otherwise be
  // read as part of the hex escape. \x9b alone and \xc2\x9b are the raw and the UTF-8 form of the
  // one-character CSI.
  std::string hostile =
      "title \x1b]0;owned\x07 and \x1b]52;c;aGk=\x1b\\ clip \x1b[2J\x1b[H\n\n"
      "```sh\necho \x1b[31mred \x9b" "2J \xc2\x9b" "2J\n```\n\n| a\x1b[5m |\n|---|\n| b\x1bP1$r\x1b\\ |\n";
  std::string out = r.Render(hostile);
  ExpectOnlySgr(out);
  // The payload of the sequence has to go as well, not just its control bytes.
  EXPECT_EQ(out.find("owned"), std::string::npos);
}

TEST(Markdown, QuietSheetAndNoFormatter) {
  auto quiet = NewRenderer(40, true, Dark().QuietMarkdown, "oru");
  ASSERT_TRUE(quiet);
  // Reasoning code takes the Thinking colour whole, with no background and no token colours.
  std::string out = quiet->Render("```go\nfunc f() {}\n```\n\nsee `x`");
  EXPECT_NE(out.find("\x1b[0;38;2;128;128;128mfunc f() {}\x1b[0m"), std::string::npos) << out;
  // "48;2" begins a true-colour background in an SGR.
  EXPECT_EQ(out.find("48;2"), std::string::npos);
  EXPECT_EQ(PlainLines(out).back(), "see x");
  auto plain = NewRenderer(40, true, Dark().Markdown, "");
  ASSERT_TRUE(plain);
  std::string code = plain->Render("```go\nfunc f() {}\n```");
  // Without a formatter the code block keeps its own colours only.
  EXPECT_EQ(code.find("38;2;99;149;236"), std::string::npos);
  EXPECT_EQ(PlainLines(code)[0], "func f() {}");
}

TEST(Pool, WrapWidthKeysAndEviction) {
  // The wrap width is the width less 2 but not under 20: 10 gives 20, 100 gives 98.
  EXPECT_EQ(WrapWidth(10), 20);
  EXPECT_EQ(WrapWidth(100), 98);
  Renderer narrow = Make(10);
  EXPECT_EQ(narrow.Width(), 10);
  std::string word(25, 'w');
  auto lines = PlainLines(narrow.Render("a " + word));
  // The 25-letter word does not fit after "a", moves to its own line and is split there into 20
  // and 5.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", std::string(20, 'w'), std::string(5, 'w')}));

  // Equal settings share one entry; a change of the dark flag or of the sheet alone is enough for
  // a separate one.
  Renderer a = Make(501), b = Make(501);
  EXPECT_TRUE(a.SharesEntryWith(b));
  auto light = NewRenderer(501, false, Dark().Markdown, "oru");
  ASSERT_TRUE(light);
  EXPECT_FALSE(a.SharesEntryWith(*light));
  auto quiet = NewRenderer(501, true, Dark().QuietMarkdown, "oru");
  EXPECT_FALSE(a.SharesEntryWith(*quiet));

  Renderer first = Make(900);
  // Eight more widths fill the pool of eight and push 900 out, although the renderers made here
  // are dropped at once.
  for (int w = 901; w <= 908; ++w) Make(w);
  EXPECT_EQ(PoolSize(), 8u);
  Renderer again = Make(900);
  EXPECT_FALSE(first.SharesEntryWith(again));  // the first entry was evicted
  // A renderer whose entry has left the pool still works and draws the same text.
  EXPECT_EQ(first.Render("still *works*"), again.Render("still *works*"));
  EXPECT_EQ(PoolSize(), 8u);

  EXPECT_FALSE(NewRenderer(40, true, Dark().Markdown, "no-such-formatter"));
}

// The callback gets the source as it was passed in, and the output for "x" has no line break at
// its end.
TEST(Pool, RenderDropsOneFinalBreakAndObserves) {
  Renderer r = Make(40);
  std::string seen;
  r.on_render = [&](std::string_view src, std::string_view) { seen = src; };
  EXPECT_EQ(termui::StripEscapes(r.Render("x")), "x");
  EXPECT_EQ(seen, "x");
  EXPECT_EQ(r.Render(""), "");
}

// want is rendered before the threads start. They all use width 77 and so meet on one entry, while
// each writes just its own slot of got, which is sized beforehand and read after the joins.
TEST(Pool, ConcurrentRendersOnOneEntry) {
  Renderer r = Make(77);
  std::string want = r.Render(kAnswer);
  std::vector<std::thread> ts;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i) {
    // i is copied because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] {
      Renderer mine = Make(77);
      for (int k = 0; k < 20; ++k) got[i] = mine.Render(kAnswer);
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Markdown, CodeRowsFillTheWrapWidthAndLongLinesWrapIntoRows) {
  auto r = Make(30);  // wraps at 28
  std::string longline(70, 'a');
  std::string out = r.Render("```go\nx := 1\n" + longline + "\n```");
  auto rows = base::ascii::Split(out, '\n');
  // 70 letters at 28 to a row make 28, 28 and 14, and "x := 1" adds the fourth row.
  ASSERT_EQ(rows.size(), 4u);  // one short row, the long line in three
  std::string joined;
  for (auto row : rows) {
    EXPECT_EQ(termui::StringWidth(row), 28) << row;
    EXPECT_NE(row.find("48;2"), std::string_view::npos) << "row without the block's background: " << row;
    std::string plain = termui::StripEscapes(row);
    // Cuts the padding; for a row of blanks alone npos + 1 wraps to 0 and leaves an empty string.
    joined += plain.substr(0, plain.find_last_not_of(' ') + 1) + "\n";
  }
  EXPECT_EQ(joined, "x := 1\n" + longline.substr(0, 28) + "\n" + longline.substr(28, 28) + "\n" +
                        longline.substr(56) + "\n");
  // Tabs become blanks (token by token): the row is still padded to the width exactly.
  for (const char* code : {"```go\na\tb := 1\n```", "```\n\tx\n```"}) {
    std::string tabbed = r.Render(code);
    // Each of these blocks is a single row with no final break, so the whole output can be
    // measured as one line.
    EXPECT_EQ(termui::StringWidth(tabbed), 28) << tabbed;
    EXPECT_EQ(tabbed.find('\t'), std::string::npos);
  }
}

}  // namespace
}  // namespace oru::ui::tui::markdown
