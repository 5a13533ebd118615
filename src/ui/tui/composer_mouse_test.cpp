/*
 * Checks how mouse positions become byte offsets and how those offsets become cursor moves,
 * selections and scrolling. The two free functions are tested on tables; the model's handlers run
 * on a fixture whose layout and scroll geometry are set by hand. Clicks go through ComposerPoint
 * first, as its offset is what HandleComposerClick takes, and the fixture's clock is advanced
 * between them to decide whether they form a series. A last test takes the geometry from a drawn
 * frame instead.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
using namespace std::chrono_literals;

// 界 is two cells wide and three bytes long, so columns 1 and 2 both give byte 1 while column 3, on
// the "b", gives byte 4.
TEST(ComposerMouseTest, ColumnsAndWords) {
  struct Col {
    std::string text;
    int column;
    size_t want;
  } cols[] = {{"abc", 0, 0}, {"abc", 1, 1}, {"abc", 9, 3}, {"a界b", 1, 1}, {"a界b", 2, 1},
              {"a界b", 3, 4}};
  for (const auto& c : cols) EXPECT_EQ(ComposerByteAtColumn(c.text, c.column), c.want) << c.column;

  // Offset 2 in "héllo" lies inside the two-byte é, so it must step back to 1 before the word is
  // measured. "  " holds no word and gives an empty span at 0.
  struct Word {
    std::string text;
    size_t offset, start, end;
  } words[] = {{"hello world", 2, 0, 5}, {"hello world", 5, 0, 5}, {"hello  ", 7, 0, 5},
               {"  ", 1, 0, 0},          {"héllo", 2, 0, 6},       {"a, b", 2, 0, 1}};
  for (const auto& w : words) {
    auto [s, e] = WordSpanAtCursor(w.text, w.offset);
    EXPECT_EQ(s, w.start) << w.text << " " << w.offset;
    EXPECT_EQ(e, w.end) << w.text << " " << w.offset;
  }
}

// The first row covers bytes 0 to 15; byte 15 is the newline, which belongs to neither row, so the
// second starts at 16.
struct MouseFixture : ModelFixture {
  MouseFixture() {
    m->composer.SetText("first line here\nsecond");
    m->composer_view.layout = {{"first line here", 0, 15, true}, {"second", 16, 22, false}};
    m->composer_view.line_count = 2;
    m->screen.scroll.frame_top = 10;
    m->screen.scroll.composer_input_top = 30;  // screen rows 20 and 21
  }
  // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on.
  void Click(int x, int y, uint8_t mods = 0) {
    auto [off, inside] = m->ComposerPoint(x, y);
    ASSERT_TRUE(inside);
    m->HandleComposerClick(x, y, mods, off);
  }
};

TEST(ComposerMouseTest, ClicksCountAndSelect) {
  MouseFixture f;
  EXPECT_FALSE(f.m->ComposerPoint(5, 19).second);
  // The second row starts at byte 16, and column 3 in it is byte 19.
  EXPECT_EQ(f.m->ComposerPoint(2 + 3, 21).first, 19u);
  EXPECT_EQ(f.m->ComposerPoint(60, 21).first, 22u);  // right of the text: the row's end

  f.Click(2 + 7, 20);  // inside "line"
  EXPECT_EQ(f.m->composer.cursor_pos, 7u);
  EXPECT_EQ(f.m->composer_click_count, 1);
  f.clock.Advance(100ms);
  f.Click(2 + 7, 20);
  EXPECT_EQ(f.m->composer.SelectionText(), "line");
  f.clock.Advance(100ms);
  f.Click(2 + 7, 20);
  EXPECT_EQ(f.m->composer.SelectionText(), "first line here");
  f.clock.Advance(100ms);
  f.Click(2 + 7, 20);
  EXPECT_EQ(f.m->composer_click_count, 1);  // a fourth click starts again
  f.clock.Advance(500ms);
  f.Click(2 + 7, 20);
  EXPECT_EQ(f.m->composer_click_count, 1);  // too slow for a double click

  // Drag from the press to the second row, then shift-click extends.
  ASSERT_TRUE(f.m->composer_dragging);
  // The anchor is byte 7 from the last press and the focus becomes 16 + 2 = 18, so the selection
  // crosses the newline.
  f.m->HandleComposerDrag(2 + 2, 21);
  EXPECT_EQ(f.m->composer.SelectionText(), "ine here\nse");
  f.m->composer_dragging = false;
  EXPECT_FALSE(f.m->HandleComposerDrag(2 + 4, 21).second);
  f.clock.Advance(1s);
  // The anchor is still 7 and the new end is 16 + 4 = 20, so two more letters join the selection.
  f.Click(2 + 4, 21, platform::termui::kModShift);
  EXPECT_EQ(f.m->composer.SelectionText(), "ine here\nseco");
}

// Two lines fit, so the wheel is refused at first. With 25 lines the largest offset is 5, which
// the step of 9 from 3 is clamped to. The last call lands on document row 15, above the composer's
// top at 30.
TEST(ComposerMouseTest, WheelScrollsOnlyATallComposer) {
  MouseFixture f;
  EXPECT_FALSE(f.m->HandleComposerWheel(1, 5, 20).second);
  f.m->composer_view.line_count = 25;
  EXPECT_TRUE(f.m->HandleComposerWheel(3, 5, 20).second);
  EXPECT_EQ(f.m->composer.scroll_offset, 3);
  f.m->HandleComposerWheel(9, 5, 20);
  EXPECT_EQ(f.m->composer.scroll_offset, 5);
  EXPECT_FALSE(f.m->HandleComposerWheel(-1, 5, 5).second);  // not over the composer
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

// The geometry the drawn frame leaves behind points the mouse at the rows the text is on.
TEST(ComposerMouseTest, DrawnFrameAndClickRowsAgree) {
  ModelFixture f;
  f.m->width = 60;
  f.m->height = 20;
  f.m->composer.SetText("alpha\nbeta");
  f.m->View();
  int alpha = -1, beta = -1;
  // The rows are found by their text in the frame, so the test depends on no fixed layout
  // position.
  for (int y = 0; y < f.m->height; ++y) {
    std::string row = f.m->screen.FrameRowText(y);
    if (row.find("alpha") != std::string::npos) alpha = y;
    if (row.find("beta") != std::string::npos) beta = y;
  }
  ASSERT_GE(alpha, 0);
  ASSERT_EQ(beta, alpha + 1);
  EXPECT_FALSE(f.m->ComposerPoint(2, alpha - 1).second);  // the top rule
  auto [off, inside] = f.m->ComposerPoint(2 + 2, beta);
  EXPECT_TRUE(inside);
  // "beta" starts at byte 6, after "alpha" and its newline, and the click is on column 2.
  EXPECT_EQ(off, 6u + 2u);
}

}  // namespace
}  // namespace oru::ui::tui
