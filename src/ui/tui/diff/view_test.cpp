/*
 * Draws small diffs with the view and checks the visible rows: widths, line numbers, pairing in
 * the split layout and truncation. Rows strips the escapes where layout is checked, while the
 * colour test searches the raw output for colour sequences. Several tests change the width of one
 * Diff and draw it again, so reuse of a view is covered too.
 */
#include "ui/tui/diff/view.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::diff {
namespace {

namespace termui = platform::termui;

std::vector<std::string> Rows(std::string_view drawn) {
  std::string plain = termui::StripEscapes(drawn);
  std::vector<std::string> out;
  for (auto l : base::ascii::Split(plain, '\n')) out.emplace_back(l);
  return out;
}

// Lines are numbered from 1, so the default of -1 changes none.
std::string Numbered(int n, int changed = -1) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i == changed ? "CHANGED " : "line ") + std::to_string(i) + "\n";
  return s;
}

TEST(DiffView, EqualTextsDrawNothing) {
  Diff d;
  // Only the final newline differs, which adds no line, so not even the file name is drawn.
  d.Before("a.txt", "x\n").After("a.txt", "x").FileName("a.txt");
  EXPECT_EQ(d.String(), "");
}

TEST(DiffView, UnifiedGolden) {
  Diff d;
  d.Before("f.txt", Numbered(120, -1)).After("f.txt", Numbered(120, 100)).Width(60).FileName("f.txt");
  auto rows = Rows(d.String());
  std::vector<std::string> want = {
      "   …    …   f.txt",
      "   …    …   @@ -97,7 +97,7 @@",
      "  97   97   line 97",
      "  98   98   line 98",
      "  99   99   line 99",
      " 100      - line 100",
      "      100 + CHANGED 100",
      " 101  101   line 101",
      " 102  102   line 102",
      " 103  103   line 103",
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(termui::StringWidth(rows[i]), 60) << i;  // gutter 10, code 50
    std::string r = rows[i];
    while (!r.empty() && r.back() == ' ') r.pop_back();
    EXPECT_EQ(r, want[i]);
  }
  d.Width(12);  // narrower than 3 + 3 + 5 + 3: the numbers go
  for (const auto& r : Rows(d.String())) EXPECT_EQ(termui::StringWidth(r), 12) << r;
  // Row 5 follows the file name, the hunk header and three context lines; the 8-character text is
  // padded to the 10 cells left beside the marker.
  EXPECT_EQ(Rows(d.String())[5], "- line 100  ");
}

TEST(DiffView, SplitPanesAndPairing) {
  Diff d;
  d.Before("x.txt", "a\nold\nz\n").After("x.txt", "a\nnew1\nnew2\nz\n").Split(true).LineNumbers(false);
  // Width 101 splits into 50 cells, the divider at cell 50, and 50 more from cell 51. Cut counts
  // cells, which matters as the divider takes several bytes.
  d.Width(101);
  auto rows = Rows(d.String());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].substr(0, 7), "- old  ");
  EXPECT_EQ(termui::Cut(rows[2], 51, 58), "+ new1 ");
  // The second insertion has no deletion left to pair with, so the left pane is blank.
  EXPECT_EQ(termui::Cut(rows[3], 0, 50), std::string(50, ' '));
  EXPECT_EQ(termui::Cut(rows[3], 51, 58), "+ new2 ");
  EXPECT_EQ(termui::Cut(rows[1], 50, 51), "│");
  for (const auto& r : rows) EXPECT_EQ(termui::StringWidth(r), 101);
  d.Width(102);
  EXPECT_EQ(termui::Cut(Rows(d.String())[1], 50, 51), "│");  // the right pane takes the odd cell
}

TEST(DiffView, NaturalWidthCutsAndMarkers) {
  Diff d;
  d.Before("n.txt", "short\n").After("n.txt", "a much longer line\n").LineNumbers(false);
  auto rows = Rows(d.String());
  for (const auto& r : rows) EXPECT_EQ(termui::StringWidth(r), 20);  // widest text + 2
  d.Width(10);
  // Two cells go to the marker, leaving seven for text and one for the ellipsis.
  EXPECT_EQ(Rows(d.String())[2], "+ a much …");
  d.Width(2);
  EXPECT_EQ(Rows(d.String())[2], "+ ");
}

TEST(DiffView, ColoursOnTheLineBackground) {
  auto st = styles::New(styles::DarkPalette());
  Diff d;
  d.Before("m.go", "f(1)\n").After("m.go", "f(2)\n").ChromaStyle(st.ChromaTheme()).Width(40);
  std::string out = d.String();
  // The function name in its token colour (Border) on the inserted line's ToolSuccessBg.
  EXPECT_NE(out.find("38;2;99;149;236;48;2;40;50;40mf"), std::string::npos) << out;
  Diff plain;
  plain.Before("m.unknownext", "f(1)\n").After("m.unknownext", "f(2)\n").ChromaStyle(st.ChromaTheme()).Width(40);
  std::string p = plain.String();
  EXPECT_NE(p.find("48;2;40;50;40m"), std::string::npos);
  EXPECT_EQ(p.find("38;2;99;149;236"), std::string::npos);  // no token colours without a lexer
}

}  // namespace
}  // namespace oru::ui::tui::diff
