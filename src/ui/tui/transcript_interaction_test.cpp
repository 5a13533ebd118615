/*
 * Drives a Screen directly with mouse and key calls, without a terminal, and checks the selection,
 * scroll position and copied text that result. Tests about cells and scrolling fill the frame by
 * hand through WithRows. Tests that need real block positions render a timeline with View first,
 * because the header height, the block offsets and the frame come from that render. A press comes
 * first, then drags, then the release, which reports the text to copy or the delayed click. Click
 * times are passed in as offsets from kNow, so no test sleeps.
 */
#include "ui/tui/transcript_interaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/screen_view.h"

namespace oru::ui::tui {
namespace {

using std::chrono::milliseconds;

using testing::Inputs;
using testing::kNow;

// A screen whose frame shows the given rows from document row 0.
Screen WithRows(std::vector<std::string> rows, int total = -1) {
  Screen s;
  s.scroll.frame_lines = std::move(rows);
  s.scroll.frame_top = 0;
  // A negative total makes the frame the whole document; a larger one makes it a window on a
  // longer document, which scrolling needs in order to have somewhere to go.
  s.scroll.total = total < 0 ? static_cast<int>(s.scroll.frame_lines.size()) : total;
  return s;
}

TEST(TranscriptClick, SeriesCounting) {
  Screen s = WithRows({"hello world", "second row"});
  ASSERT_TRUE(s.TranscriptClick(3, 0, false, 80, kNow));
  EXPECT_EQ(s.transcript.click_count, 1);
  // Both limits are met here: the click is 2 columns from the last one and exactly 400 ms after
  // it, and it still joins the series.
  s.TranscriptClick(5, 0, false, 80, kNow + milliseconds(400));
  EXPECT_EQ(s.transcript.click_count, 2);
  s.TranscriptClick(5, 0, false, 80, kNow + milliseconds(800));
  EXPECT_EQ(s.transcript.click_count, 3);
  s.TranscriptClick(5, 0, false, 80, kNow + milliseconds(900));
  EXPECT_EQ(s.transcript.click_count, 1);  // a fourth quick click starts again
  s.TranscriptClick(5, 0, false, 80, kNow + milliseconds(1301));
  EXPECT_EQ(s.transcript.click_count, 1);  // 401 ms
  // Only 99 ms after the last click, so the distance from column 5 to 8 alone breaks the series.
  s.TranscriptClick(8, 0, false, 80, kNow + milliseconds(1400));
  EXPECT_EQ(s.transcript.click_count, 1);  // 3 columns away
  s.TranscriptClick(8, 1, false, 80, kNow + milliseconds(1500));
  EXPECT_EQ(s.transcript.click_count, 1);  // another row
  EXPECT_FALSE(s.TranscriptClick(0, 5, false, 80, kNow));  // off the frame
}

TEST(TranscriptSelection, DragCopiesTheSameTextEitherWay) {
  std::vector<std::string> rows = {"  alpha beta   ", "", "  \x1b[1mgamma\x1b[0m delta", "tail"};
  for (bool upward : {false, true}) {
    Screen s = WithRows(rows);
    // The same two cells, (2, row 0) and (9, row 2), with anchor and focus swapped, so the
    // selection has to be put in document order before text is taken.
    int y0 = upward ? 2 : 0, x0 = upward ? 9 : 2, y1 = upward ? 0 : 2, x1 = upward ? 2 : 9;
    s.TranscriptClick(x0, y0, false, 40, kNow);
    ASSERT_TRUE(s.TranscriptDrag(x1, y1, 40, 40));
    auto r = s.TranscriptReleaseAt(x1, y1, 40);
    EXPECT_TRUE(r.handled);
    // The first row starts at column 2 and loses its trailing blanks, and the empty row adds no
    // line. On the last row column 9 is exclusive: two blanks, "gamma", a blank and "d" fill cells
    // 0 to 8, with the bold escapes taking no cells.
    EXPECT_EQ(r.copy, "alpha beta\n  gamma d") << upward;
  }
}

TEST(TranscriptSelection, DoubleAndTripleClicks) {
  Screen s = WithRows({"  foo bar  baz", "   "});
  // Column 7 is the middle letter of "bar", which covers columns 6 to 8. The second release must
  // copy the word and must not also ask for the delayed click that would unfold a block.
  s.TranscriptClick(7, 0, false, 40, kNow);
  s.TranscriptReleaseAt(7, 0, 40);
  s.TranscriptClick(7, 0, false, 40, kNow + milliseconds(100));
  auto r = s.TranscriptReleaseAt(7, 0, 40);
  EXPECT_EQ(r.copy, "bar");
  EXPECT_FALSE(r.delayed);
  // On the blank cell between words: one cell highlighted, nothing copied.
  Screen b = WithRows({"  foo bar  baz"});
  b.TranscriptClick(10, 0, false, 40, kNow);
  b.TranscriptReleaseAt(10, 0, 40);
  b.TranscriptClick(10, 0, false, 40, kNow + milliseconds(100));
  r = b.TranscriptReleaseAt(10, 0, 40);
  EXPECT_EQ(r.copy, "");
  EXPECT_TRUE(b.transcript.has_selection);
  // Triple click: the whole row without trailing blanks.
  for (int i = 0; i < 3; ++i) {
    // The first of these comes 900 ms after the last click on this screen, past the 400 ms window,
    // so the count runs 1, 2, 3 and r keeps the third release.
    s.TranscriptClick(3, 0, false, 40, kNow + milliseconds(1000 + 100 * i));
    r = s.TranscriptReleaseAt(3, 0, 40);
  }
  EXPECT_EQ(r.copy, "  foo bar  baz");
  // A column past the end falls back to the last word, cells 4 up to but not including 6.
  EXPECT_EQ(WordSpanAtColumn("ab  cd", 30), std::make_pair(4, 6));
  EXPECT_EQ(WordSpanAtColumn("   ", 1), std::make_pair(0, 0));
  // Spans count cells, not bytes or characters: each of the two wide characters takes two cells,
  // and column 1 is the second half of the first.
  EXPECT_EQ(WordSpanAtColumn("日本 語", 1), std::make_pair(0, 4));
}

TEST(TranscriptSelection, RowsOutsideTheFrameAndImageRowsAddNothing) {
  // Four rows are in the frame of a ten-row document, so the selection down to row 9 runs past the
  // rows whose text is at hand. The two image rows leave no blank line between "one" and "two".
  Screen s = WithRows({"one", std::string(kImageRowMarker), "\x1b]1337;File=inline=1;height=2:AA\x07", "two"}, 10);
  s.transcript.selecting = true;
  s.transcript.anchor_row = 0;
  s.transcript.focus_row = 9;
  s.transcript.focus_col = 5;
  EXPECT_EQ(s.SelectedText(40), "one\ntwo");
}

TEST(TranscriptSelection, DragAutoscrolls) {
  Screen s = WithRows({"a", "b", "c", "d", "e"}, 50);
  s.scroll.SetTop(20, 5);
  // No View runs here, so the frame's top is set by hand to agree with the scroll position;
  // otherwise screen rows would map to the wrong document rows.
  s.scroll.frame_top = 20;
  s.TranscriptClick(0, 2, false, 40, kNow);
  // Dragging on the window's first row scrolls up one row, 20 to 19; dragging on its last row, 4
  // of 5, scrolls back down to 20.
  s.TranscriptDrag(0, 0, 40, 5);
  EXPECT_EQ(s.scroll.top, 19);
  s.TranscriptDrag(0, 4, 40, 5);
  EXPECT_EQ(s.scroll.top, 20);
}

TEST(DelayedClick, TogglesTheBlockUnlessAnotherClickCame) {
  TimelineModel t;
  t.AppendBlock(TimelineBlock{.type = "system", .content = "note"});
  t.AppendBlock(TimelineBlock{.type = "tool", .content = "out"});
  Screen s;
  ScreenHost host;
  s.View(t, Inputs(60, 30), host);
  // The block's offset counts from the end of the header, so the header height is added to get a
  // document row; the extra 1 lands on the block's second row.
  int tool_row = s.scroll.header_height + s.metrics.prefix[1] + 1;
  int y = tool_row - s.scroll.frame_top;
  ASSERT_TRUE(s.TranscriptClick(4, y, false, 60, kNow));
  EXPECT_EQ(s.transcript.selected, 1);
  auto r = s.TranscriptReleaseAt(4, y, 60);
  ASSERT_TRUE(r.delayed);
  // The message is handed over directly instead of waiting out kDelayedClick, which is longer than
  // the double-click window so that a second click can arrive first.
  EXPECT_TRUE(s.DelayedClick(t, r.click, false, true, false));
  EXPECT_TRUE(t.blocks[1].expand_set && t.blocks[1].expanded);
  // A second click made the first one's delayed message stale.
  s.TranscriptClick(4, y, false, 60, kNow + milliseconds(100));
  EXPECT_FALSE(s.DelayedClick(t, r.click, false, true, false));
  // A reasoning block toggles only while reasoning shows and thinking is hidden.
  t.AppendBlock(TimelineBlock{.type = "reasoning", .content = "why"});
  EXPECT_FALSE(ToggleBlockExpanded(t, 2, false, true, false));
  EXPECT_TRUE(ToggleBlockExpanded(t, 2, false, true, true));
  // The flags match the call above, so the refusal comes from the block being a system one.
  EXPECT_FALSE(ToggleBlockExpanded(t, 0, false, true, true));
}

TEST(ScrollHint, ClickFollowsTheEnd) {
  Screen s = WithRows({}, 100);
  s.scroll.SetTop(10, 10);
  auto hint = ScrollHintLayout(false, 100, 10, 10, 80, true);
  // The hint takes clicks only from its own first column on and only on the window's last row, 9
  // of 10.
  EXPECT_FALSE(s.ScrollHintClick(hint.column - 1, 9, 80, 10, true));
  EXPECT_FALSE(s.ScrollHintClick(hint.column, 8, 80, 10, true));
  EXPECT_TRUE(s.ScrollHintClick(hint.column, 9, 80, 10, true));
  EXPECT_TRUE(s.scroll.follow);
}

TEST(Scrollbar, PressPagesAndDragMovesTheThumb) {
  Screen s = WithRows({}, 100);
  s.scroll.SetTop(50, 10);
  // 10 rows over 100: a one-row thumb at row 5.
  ASSERT_TRUE(s.ScrollbarPress(0, 10));
  // A press above the thumb pages up by 9, one less than the height, so one row stays in view: 50
  // to 41. The press below it pages back to 50.
  EXPECT_EQ(s.scroll.top, 41);
  ASSERT_TRUE(s.ScrollbarPress(9, 10));
  EXPECT_EQ(s.scroll.top, 50);
  // Row 5 is the thumb itself, so this press starts a drag instead of paging.
  ASSERT_TRUE(s.ScrollbarPress(5, 10));
  EXPECT_TRUE(s.transcript.scroll_drag);
  ASSERT_TRUE(s.ScrollbarDrag(20, 10));
  // Row 20 is beyond the ten-row track, so the position stops at the largest top, 100 - 10 = 90,
  // and reaching the end turns following on.
  EXPECT_EQ(s.scroll.top, 90);
  EXPECT_TRUE(s.scroll.follow);
  EXPECT_TRUE(s.TranscriptReleaseAt(0, 0, 40).handled);
  EXPECT_FALSE(s.transcript.scroll_drag);
  // Five rows fit in a window of ten, so there is nothing to scroll and the press is left
  // unhandled.
  Screen fits = WithRows({}, 5);
  EXPECT_FALSE(fits.ScrollbarPress(1, 10));
}

TEST(PaintTranscript, SelectionInReverseAndTheFocusMarker) {
  TimelineModel t;
  t.AppendBlock(TimelineBlock{.type = "system", .content = "first block"});
  Screen s;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 12);
  s.View(t, in, host);
  int row = s.scroll.header_height;  // the block's first row
  s.transcript.has_selection = true;
  s.transcript.anchor_row = s.transcript.focus_row = row;
  s.transcript.anchor_col = 2;
  s.transcript.focus_col = 7;
  s.transcript.focused = true;
  s.transcript.selected = 0;
  in.msg_seq++;
  auto v = s.View(t, in, host);
  auto lines = RenderedLines(v.content);
  int y = row - s.scroll.frame_top;
  // The selection shows as a reset followed by reverse video, so the selected cells drop the
  // block's own styling.
  EXPECT_NE(lines[static_cast<size_t>(y)].find("\x1b[0;7m"), std::string::npos);
  EXPECT_THAT(platform::termui::StripEscapes(lines[static_cast<size_t>(y)]),
              ::testing::StartsWith("▍   first block"));
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

// A timeline of system blocks with the given numbers of content rows, rendered once on
// construction, so that the block offsets and header height are filled in before a test moves the
// focus.
struct FocusFixture {
  TimelineModel t;
  Screen s;
  ScreenHost host;
  ScreenInputs in;
  FocusFixture(std::vector<int> heights, int height) {
    for (size_t i = 0; i < heights.size(); ++i) {
      TimelineBlock b{.id = "b" + std::to_string(i), .type = "system"};
      // The line break goes before each row but the first, so a height of 3 gives three rows and
      // no trailing empty one.
      for (int r = 0; r < heights[i]; ++r) b.content += (r ? "\n" : "") + std::string("row");
      t.AppendBlock(b);
    }
    in = Inputs(40, height);
    s.View(t, in, host);
  }
};

TEST(TranscriptFocus, EnterMoveAndKeepInView) {
  FocusFixture f({3, 3, 20, 3, 3}, 10);
  Screen empty;
  TimelineModel none;
  empty.ToggleTranscriptFocus(none, 10);
  EXPECT_FALSE(empty.transcript.focused);
  // Scrolled to the top: entering selects the block at the window's top row.
  f.s.scroll.SetTop(f.s.scroll.header_height, 10);
  f.s.ToggleTranscriptFocus(f.t, 10);
  EXPECT_TRUE(f.s.transcript.focused);
  EXPECT_EQ(f.s.transcript.selected, 0);
  auto key = [&](std::string_view k, std::string_view typed = "") {
    // The key name and the typed text are separate arguments: "G" arrives as key "g" with text
    // "G", and the text tells the jump to the last block from the jump to the first.
    return f.s.HandleTranscriptFocusKey(f.t, k, typed.empty() ? k : typed, 10, false, true, false);
  };
  // At the first block the key is still taken, though the selection cannot move further up.
  EXPECT_TRUE(key("k").handled);
  EXPECT_EQ(f.s.transcript.selected, 0);
  key("j");
  key("j");  // onto the tall block: its last row goes to the bottom row
  EXPECT_EQ(f.s.transcript.selected, 2);
  // Where block 3 starts is also where block 2 ends; a top ten rows before that puts the tall
  // block's last row at the bottom of the window.
  int end = f.s.scroll.header_height + f.s.metrics.prefix[3];
  EXPECT_EQ(f.s.scroll.top, end - 10);
  key("g", "G");
  EXPECT_EQ(f.s.transcript.selected, 4);
  key("g");
  EXPECT_EQ(f.s.transcript.selected, 0);
  EXPECT_EQ(f.s.scroll.top, f.s.scroll.header_height + f.s.metrics.prefix[0]);
  for (int i = 0; i < 10; ++i) key("d");
  EXPECT_EQ(f.s.transcript.selected, 4);
  EXPECT_FALSE(key("x").handled);
  EXPECT_TRUE(key("esc").handled);
  EXPECT_FALSE(f.s.transcript.focused);
}

TEST(TranscriptFocus, CopyText) {
  TimelineModel t;
  TimelineBlock tool{.type = "tool", .title = "$ ls", .tool_name = "bash"};
  tool.tool_call = standard::ToolCallEvent{"c", "bash", R"({"command":"ls"})", 0};
  standard::ToolResult r;
  r.content.push_back(standard::NewTextContent("a\nb"));
  tool.tool_res = r;
  t.AppendBlock(tool);
  t.AppendBlock(TimelineBlock{.type = "system", .content = "  \n "});
  // Tool name, title, arguments and result become sections parted by blank lines.
  EXPECT_EQ(BlockCopyText(t, 0), "## bash\n\n$ ls\n\n{\"command\":\"ls\"}\n\na\nb");
  Screen s;
  s.transcript.selected = 1;
  // A block holding only white space yields no text to copy.
  EXPECT_EQ(s.HandleTranscriptFocusKey(t, "c", "c", 10, false, true, false).copy, "");
  s.transcript.selected = 0;
  EXPECT_EQ(s.HandleTranscriptFocusKey(t, "y", "y", 10, false, true, false).copy,
            BlockCopyText(t, 0));
  // space on a block that cannot unfold changes nothing.
  s.transcript.selected = 1;
  s.HandleTranscriptFocusKey(t, "space", " ", 10, false, true, false);
  EXPECT_FALSE(t.blocks[1].expand_set);
}

}  // namespace
}  // namespace oru::ui::tui
