#include "platform/termui/style.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"
#include "platform/termui/widgets.h"

namespace oru::platform::termui {
namespace {

CellBuffer Cells(const std::string& s, int w = 40, int h = 10) {
  CellBuffer b(w, h);
  b.SetContent(s);
  return b;
}

TEST(StyleTest, PaddingWidthAndGradientBorder) {
  BlockStyle st;
  st.Padding(0, 1, 1, 2)
      .Width(12)
      .WithBorder(RoundedBorder())
      .BorderGradient({{255, 0, 0}, {0, 0, 255}});
  EXPECT_EQ(st.FrameWidth(), 5);
  EXPECT_EQ(st.FrameHeight(), 3);
  std::string out = st.Render("hello wide world");
  auto lines = Wrap(out, 100);
  ASSERT_EQ(lines.size(), 6u);  // border, three wrapped lines, bottom padding, border
  for (auto& l : lines) EXPECT_EQ(StringWidth(l), 12) << l;
  CellBuffer b = Cells(out);
  EXPECT_EQ(b.At(0, 0).text, "╭");
  EXPECT_EQ(b.At(11, 0).text, "╮");
  EXPECT_EQ(b.At(0, 5).text, "╰");
  EXPECT_EQ(b.At(3, 1).text, "h");
  EXPECT_EQ(b.At(3, 2).text, "w");
  EXPECT_EQ(b.At(0, 0).style.fg, Color::Rgb(255, 0, 0));
  EXPECT_EQ(b.At(11, 0).style.fg, Color::Rgb(0, 0, 255));
  EXPECT_EQ(b.At(11, 3).style.fg, Color::Rgb(0, 0, 255));
  EXPECT_NE(b.At(5, 0).style.fg, b.At(6, 0).style.fg);  // each cell its own colour
}

TEST(StyleTest, StyledSurvivesInnerResets) {
  Style bold;
  bold.attrs = kBold;
  CellBuffer b = Cells(Styled(bold, "a\x1b[0mb"));
  EXPECT_EQ(b.At(0, 0).style.attrs, kBold);
  EXPECT_EQ(b.At(1, 0).style.attrs, kBold);
}

TEST(StyleTest, JoinsAlignBlocks) {
  EXPECT_EQ(JoinHorizontal(0, {"a\nb", "xyz"}), "axyz\nb   ");
  EXPECT_EQ(JoinHorizontal(1, {"a\nb", "xyz"}), "a   \nbxyz");
  EXPECT_EQ(JoinVertical(1, {"ab", "abcd"}), "  ab\nabcd");
  EXPECT_EQ(JoinVertical(0.5, {"\xe6\xbc\xa2", "abcd"}), " \xe6\xbc\xa2 \nabcd");
}

TEST(StyleTest, BlendsInLabAndDownsamples) {
  Rgb black{0, 0, 0}, white{255, 255, 255};
  EXPECT_EQ(Blend(black, white, 0), black);
  EXPECT_EQ(Blend(black, white, 1), white);
  Rgb mid = Blend(black, white, 0.5);
  EXPECT_NEAR(mid.r, 119, 2);  // L* 50, not the 128 of a plain RGB average
  auto g = Gradient({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, 5);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], (Rgb{255, 0, 0}));
  EXPECT_EQ(g[2], (Rgb{0, 255, 0}));
  EXPECT_EQ(g[4], (Rgb{0, 0, 255}));

  Color red = Color::Rgb(255, 0, 0);
  EXPECT_EQ(Downsample(red, Profile::kTrueColor), red);
  EXPECT_EQ(Downsample(red, Profile::kAnsi256), Color::Indexed(196));
  EXPECT_EQ(Downsample(red, Profile::kAnsi16), Color::Indexed(9));
  EXPECT_EQ(Downsample(Color::Indexed(196), Profile::kAnsi16), Color::Indexed(9));
  EXPECT_EQ(Downsample(Color::Rgb(128, 128, 128), Profile::kAnsi256), Color::Indexed(244));
  EXPECT_EQ(Downsample(red, Profile::kAscii), Color{});
  Style s{red, Color::Indexed(4), kBold};
  EXPECT_EQ(Downsample(s, Profile::kNoTty), Style{});
  EXPECT_EQ(Downsample(s, Profile::kAscii).attrs, kBold);
}

TEST(WidgetTest, PagerPagesWithinItsCount) {
  Pager p;
  p.per_page = 3;
  EXPECT_EQ(p.SetTotalPages(10), 4);
  EXPECT_EQ(p.View(), "●○○○");
  EXPECT_TRUE(p.Update(KeyMsg{Key{kKeyPgDown}}));
  EXPECT_TRUE(p.Update(KeyMsg{Key{'l', "l"}}));
  EXPECT_EQ(p.SliceBounds(10), std::pair(6, 9));
  p.NextPage();
  p.NextPage();
  EXPECT_EQ(p.page, 3);
  EXPECT_EQ(p.SliceBounds(10), std::pair(9, 10));
  EXPECT_FALSE(p.Update(KeyMsg{Key{'x', "x"}}));
  EXPECT_TRUE(p.Update(KeyMsg{Key{'h', "h"}}));
  EXPECT_EQ(p.View(false), "3/4");
  // Fewer rows: the page is pulled back.
  p.SetTotalPages(4);
  EXPECT_EQ(p.page, 1);
  EXPECT_EQ(p.SetTotalPages(0), 1);
  EXPECT_EQ(p.page, 0);
}

TEST(WidgetTest, ProgressBarFillsAndBlends) {
  ProgressBarWidget bar;
  bar.width = 10;
  bar.show_percent = false;
  CellBuffer half = Cells(bar.View(0.5));
  EXPECT_EQ(half.At(4, 0).text, "█");
  EXPECT_EQ(half.At(5, 0).text, "░");
  EXPECT_EQ(half.At(0, 0).style.fg, ToColor(bar.from));
  bar.scale_blend = true;
  CellBuffer scaled = Cells(bar.View(0.5));
  EXPECT_EQ(scaled.At(4, 0).style.fg, ToColor(bar.to));  // the blend ends where the fill ends
  bar.show_percent = true;
  std::string full = bar.View(1.5);
  EXPECT_EQ(StringWidth(full), 10);
  EXPECT_TRUE(full.ends_with(" 100%"));
  EXPECT_EQ(StringWidth(bar.View(-1)), 10);
}

}  // namespace
}  // namespace oru::platform::termui
