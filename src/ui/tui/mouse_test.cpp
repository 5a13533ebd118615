/*
 * Drives the model with synthetic mouse and key messages and checks the scroll position,
 * selection, focus and toast that result. The fixture fills a timeline and renders it, since the
 * tests look up rows in the last frame and click on them. Timed behaviour is tested without
 * waiting: the messages that ticks would deliver are built by hand and fed in, and the clock is
 * advanced explicitly. After a change to the model a test calls View again before it relies on the
 * new layout.
 */
#include <gtest/gtest.h>

#include "platform/termui/text.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace tu = platform::termui;
using testing::ModelFixture;
using testing::Run;

// A 60 by 20 screen. The default of 60 one-line blocks overflows it, so there is something to
// scroll; tests that want everything in view pass a small count.
struct MouseFixture : ModelFixture {
  explicit MouseFixture(int blocks = 60) {
    m->mouse_enabled = true;
    m->width = 60;
    m->height = 20;
    m->config.scrollbar = "default";
    for (int i = 0; i < blocks; ++i) {
      m->timeline.AppendBlock(TimelineBlock{.type = "assistant",
                                            .content = "line " + std::to_string(i)});
    }
    // The first render fills frame_lines and the scroll state; before it RowOf would have no frame
    // to search.
    m->View();
  }
  std::vector<Msg> Mouse(int x, int y, tu::MouseButton b, tu::MouseAction a, uint8_t mod = 0) {
    return Feed(tu::MouseMsg{.x = x, .y = y, .button = b, .action = a, .mod = mod});
  }
  // Returns what the press and the release produced together, then renders so that the next lookup
  // sees the new frame.
  std::vector<Msg> Click(int x, int y) {
    auto out = Mouse(x, y, tu::MouseButton::kLeft, tu::MouseAction::kPress);
    auto more = Mouse(x, y, tu::MouseButton::kLeft, tu::MouseAction::kRelease);
    out.insert(out.end(), more.begin(), more.end());
    m->View();
    return out;
  }
  // What the 450 ms tick of the last plain click delivers.
  DelayedTranscriptClickMsg Delayed(int x, int y) const {
    // click_id is that of the latest click, so this must be called before another click if the
    // older message is wanted.
    return {m->screen.transcript.click_id, y + m->screen.scroll.frame_top, x};
  }
  // Escapes are stripped first, as styling could split the text. Returns the first matching row,
  // used as the mouse's y, or -1, which callers rule out with an ASSERT.
  int RowOf(std::string_view text) const {
    const auto& lines = m->screen.scroll.frame_lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (tu::StripEscapes(lines[i]).find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST(MouseTest, WheelScrollsOnlyWithMouseSupport) {
  MouseFixture f;
  f.m->mouse_enabled = false;
  const uint64_t seq = f.m->msg_seq;
  f.Feed(CoalescedWheelMsg{.x = 5, .y = 5, .lines = -2});
  EXPECT_TRUE(f.m->screen.scroll.follow);
  EXPECT_EQ(f.m->msg_seq, seq) << "a dropped report is scroll-only";

  f.m->mouse_enabled = true;
  // The top row while the end is in view; two notches up then move it by 2 * 3 = 6 rows.
  const int bottom = f.m->screen.scroll.total - f.m->height;
  auto msgs = f.Feed(CoalescedWheelMsg{.x = 5, .y = 5, .lines = -2});
  EXPECT_FALSE(f.m->screen.scroll.follow);
  EXPECT_EQ(f.m->screen.scroll.top, bottom - 6) << "three rows a notch";
  EXPECT_EQ(f.m->msg_seq, seq) << "a wheel that only scrolls keeps the view version";

  // The scrollbar shows while scrolling and hides 2 s after the last reveal only.
  EXPECT_TRUE(f.m->scrollbar_visible);
  EXPECT_EQ(msgs.size(), 1u) << "the hide tick";
  const uint64_t first = f.m->scrollbar_seq;
  // One notch down gives back three rows, and its reveal also takes a new scrollbar_seq, which
  // makes the number saved in first stale.
  f.Feed(tu::MouseMsg{.x = 5, .y = 5, .button = tu::MouseButton::kWheelDown});
  EXPECT_EQ(f.m->screen.scroll.top, bottom - 3);
  f.Feed(ScrollbarHideMsg{first});
  EXPECT_TRUE(f.m->scrollbar_visible) << "a stale hide tick does nothing";
  f.Feed(ScrollbarHideMsg{f.m->scrollbar_seq});
  EXPECT_FALSE(f.m->scrollbar_visible);

  // Scroll keys reveal it too; "always" needs no reveal.
  f.Key("up", tu::kModShift);
  EXPECT_TRUE(f.m->scrollbar_visible);
  f.m->config.scrollbar = "always";
  // RevealScrollbar returns before it counts unless the setting is "default", so an unchanged
  // number proves that no reveal took place.
  const uint64_t seq_before = f.m->scrollbar_seq;
  f.Key("up", tu::kModShift);
  EXPECT_EQ(f.m->scrollbar_seq, seq_before);
}

TEST(MouseTest, WheelGoesToTheOpenModalOrMenu) {
  MouseFixture f;
  f.m->session_tree.view.nodes.resize(4);
  f.m->modal = "session_tree";
  f.Feed(CoalescedWheelMsg{.lines = 2});
  EXPECT_EQ(f.m->session_tree.selected_idx, 2);
  // 2 + 9 = 11 is clamped to 3, the last of the four nodes.
  f.Feed(CoalescedWheelMsg{.lines = 9});
  EXPECT_EQ(f.m->session_tree.selected_idx, 3);
  EXPECT_TRUE(f.m->screen.scroll.follow) << "the transcript stays put under a modal";
}

TEST(MouseTest, DragSelectsAndCopiesDoubleClickCopiesAWord) {
  MouseFixture f;
  int a = f.RowOf("line 56");
  int b = f.RowOf("line 58");
  ASSERT_GE(a, 0);
  ASSERT_GT(b, a);
  f.Mouse(0, a, tu::MouseButton::kLeft, tu::MouseAction::kPress);
  f.Mouse(30, b, tu::MouseButton::kLeft, tu::MouseAction::kMotion);
  auto msgs = f.Mouse(30, b, tu::MouseButton::kLeft, tu::MouseAction::kRelease);
  EXPECT_TRUE(f.m->screen.transcript.has_selection);
  std::string copied = f.m->screen.SelectedText(f.m->width);
  EXPECT_NE(copied.find("line 56"), std::string::npos) << copied;
  EXPECT_NE(copied.find("line 58"), std::string::npos) << copied;
  EXPECT_FALSE(msgs.empty()) << "the release copies with a toast";
  EXPECT_EQ(f.m->toast_text, "✓ Copied to clipboard");

  // Time passes so that the clicks below are not taken together with the press that began the
  // drag.
  f.clock.Advance(std::chrono::seconds(1));
  const std::string row = tu::StripEscapes(f.m->screen.scroll.frame_lines[static_cast<size_t>(a)]);
  const int col = static_cast<int>(row.find("56"));
  f.Click(col, a);
  f.Click(col, a);
  EXPECT_EQ(f.m->screen.SelectedText(f.m->width), "56");
}

TEST(MouseTest, SingleClickTogglesAToolBlockAfterItsDelay) {
  MouseFixture f(0);
  f.m->timeline.AppendBlock(TimelineBlock{.type = "tool", .title = "$ ls", .content = "out"});
  f.m->View();
  int y = f.RowOf("$ ls");
  ASSERT_GE(y, 0);
  EXPECT_EQ(f.Click(4, y).size(), 2u) << "the frame cache's collection tick, the delay's tick";
  // Stands in for the tick, which the test does not wait for.
  f.Feed(f.Delayed(4, y));
  const auto& block = f.m->timeline.blocks[0];
  EXPECT_TRUE(block.expand_set && block.expanded);
  EXPECT_TRUE(f.m->screen.transcript.focused);

  // A double click does not toggle: the second click makes the first delay stale.
  f.clock.Advance(std::chrono::seconds(1));
  f.Click(4, y);
  // Taken between the two clicks, so it carries the first one's click_id, which the second click
  // outdates. The block was expanded above; a toggle would collapse it.
  DelayedTranscriptClickMsg first = f.Delayed(4, y);
  f.Click(4, y);
  f.Feed(first);
  EXPECT_TRUE(block.expanded);
}

TEST(MouseTest, ClickOnTheJobsWidgetFocusesIt) {
  MouseFixture f(3);
  f.m->projection.processes["job0"] = testing::RunningJob("job0", "sleep 9", f.clock.Now());
  ++f.m->msg_seq;  // as the event that brought the job would
  f.m->View();
  int y = f.RowOf("job0");
  ASSERT_GE(y, 0);
  // FocusStatusRow looks at the row alone, so the column matters only in staying clear of the
  // scrollbar.
  f.Click(3, y);
  EXPECT_EQ(f.m->focus, "jobs");
}

TEST(MouseTest, ClickOnTheScrollHintFollowsTheEnd) {
  MouseFixture f;
  f.Feed(CoalescedWheelMsg{.lines = -3});
  f.m->View();
  ASSERT_FALSE(f.m->screen.scroll.follow);
  // The hint ends beside the scrollbar on the last row.
  f.Mouse(f.m->width - 3, f.m->height - 1, tu::MouseButton::kLeft, tu::MouseAction::kPress);
  EXPECT_TRUE(f.m->screen.scroll.follow);
}

// Block focus through the key dispatcher: alt+t enters it, its keys act on the transcript, any
// other key ends it and is typed as usual.
TEST(TranscriptFocusKeysTest, EnterMoveCopyAndLeave) {
  MouseFixture f(5);
  f.Key("t", tu::kModAlt);
  ASSERT_TRUE(f.m->screen.transcript.focused);
  const int start = f.m->screen.transcript.selected;
  f.Key("k");
  EXPECT_EQ(f.m->screen.transcript.selected, start - 1);
  f.Key("c");
  EXPECT_EQ(f.m->toast_text, "✓ Copied to clipboard");
  EXPECT_EQ(f.m->composer.input, "") << "focus keys never reach the composer";
  f.Type("x");
  EXPECT_FALSE(f.m->screen.transcript.focused);
  EXPECT_EQ(f.m->composer.input, "x");
  // Typing "x" ended the focus, so the first alt+t enters it again and the second leaves it.
  f.Key("t", tu::kModAlt);
  f.Key("t", tu::kModAlt);
  EXPECT_FALSE(f.m->screen.transcript.focused);
}

}  // namespace
}  // namespace oru::ui::tui
