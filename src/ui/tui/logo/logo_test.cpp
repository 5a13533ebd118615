/*
 * Checks the banner's measures on escape-stripped text: line widths, the split of the fills, which
 * glyph stretches and how the meta row shares out its cells. PlainLines turns output into plain
 * rows, and Fill counts the slashes at one end of a row.
 */
#include "ui/tui/logo/logo.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::logo {
namespace {

namespace termui = platform::termui;

Options Opts(std::string version = "v1.2.3") {
  auto st = styles::New(styles::DarkPalette());
  return {"(◕‿◕) halvorn", std::move(version), st.Logo};
}

std::vector<std::string> PlainLines(std::string_view s) {
  std::string plain = termui::StripEscapes(s);
  std::vector<std::string> out;
  for (auto l : base::ascii::Split(plain, '\n')) out.emplace_back(l);
  return out;
}

// The slash takes several bytes, so a whole glyph is cut off per count. The view is a copy, and
// the caller's line stays as it was.
int Fill(std::string_view line, bool left) {
  std::string_view glyph = "╱";
  int n = 0;
  while (left ? line.starts_with(glyph) : line.ends_with(glyph)) {
    left ? line.remove_prefix(glyph.size()) : line.remove_suffix(glyph.size());
    ++n;
  }
  return n;
}

TEST(Wordmark, WidthsStretchAndFills) {
  EXPECT_EQ(Render(38, Opts()), "");
  EXPECT_EQ(Render(-5, Opts()), "");
  struct Case {
    int width, word, left, right;
  };
  // The word grows cell by cell with the width until 39 + 12 = 51 gives the full 29. After that
  // the fills take the rest, an odd cell going to the right.
  for (auto c : std::vector<Case>{{39, 17, 10, 10}, {45, 23, 10, 10}, {51, 29, 10, 10}, {52, 29, 10, 11},
                                  {80, 29, 24, 25}}) {
    auto lines = PlainLines(Render(c.width, Opts()));
    ASSERT_EQ(lines.size(), 4u) << c.width;
    for (const auto& l : lines) {
      EXPECT_EQ(termui::StringWidth(l), c.width) << c.width << " " << l;
      EXPECT_EQ(Fill(l, true), c.left) << c.width;
      EXPECT_EQ(Fill(l, false), c.right) << c.width;
    }
    EXPECT_EQ(termui::StringWidth(PlainLines(renderWord(c.word - 17))[0]), c.word);
  }
}

TEST(Wordmark, OnlyTheMiddleGlyphStretches) {
  auto narrow = PlainLines(renderWord(0));
  auto wide = PlainLines(renderWord(12));
  ASSERT_EQ(narrow.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(termui::StringWidth(narrow[i]), 17);
    EXPECT_EQ(termui::StringWidth(wide[i]), 29);
    // Cells 0 to 6 are the first glyph and its gap. The last 6 are the gap and the last glyph,
    // which sit 12 cells further on in the wide word.
    EXPECT_EQ(termui::Cut(narrow[i], 0, 6), termui::Cut(wide[i], 0, 6));
    EXPECT_EQ(termui::Cut(narrow[i], 11, 17), termui::Cut(wide[i], 23, 29));
    for (const auto& row : {narrow[i], wide[i]}) {
      for (size_t at = 0; at < row.size(); at = termui::NextGrapheme(row, at)) {
        std::string g = row.substr(at, termui::NextGrapheme(row, at) - at);
        EXPECT_TRUE(g == " " || g == "█" || g == "▀" || g == "▄") << g;
      }
    }
  }
}

TEST(Wordmark, MetaRow) {
  // Width 39: a 17-cell row leaves 3 cells for the version, ellipsis included.
  auto lines = PlainLines(Render(39, Opts("v1.2.3")));
  EXPECT_EQ(lines[0], "╱╱╱╱╱╱╱╱╱╱ (◕‿◕) halvorn v1… ╱╱╱╱╱╱╱╱╱╱");
  // Width 51: a 29-cell row shows a 15-cell version whole, flush right.
  lines = PlainLines(Render(51, Opts("v12345678901234")));
  EXPECT_EQ(lines[0], "╱╱╱╱╱╱╱╱╱╱ (◕‿◕) halvorn v12345678901234 ╱╱╱╱╱╱╱╱╱╱");
  // The 13-cell signature and the gap use up all 14 cells, so the version is dropped.
  EXPECT_EQ(PlainLines(metaRow(14, Opts()))[0], "(◕‿◕) halvorn ");
  // A signature wider than the word: the final cut trims the line.
  Options wide = Opts();
  // Uncut, the meta line would take 10 + 1 + 30 + 1 + 10 = 52 cells.
  wide.Signature = std::string(30, 's');
  for (const auto& l : PlainLines(Render(39, wide))) EXPECT_EQ(termui::StringWidth(l), 39);
}

}  // namespace
}  // namespace oru::ui::tui::logo
