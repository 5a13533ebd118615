/*
 * Checks the composer's drawing through its returned text and through the values it writes back to
 * the model and the geometry. Layout checks compare rows stripped of escapes, while cursor and
 * selection checks search the raw text, where the marker and the reverse-video codes can be seen.
 * Several tests draw the same model repeatedly, so the scroll offset left by one call is the
 * starting point of the next.
 */
#include "ui/tui/view_composer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "testkit/env_guard.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/screen_view.h"

namespace oru::ui::tui {
namespace {

namespace termui = platform::termui;

// The cache is static so that the returned reference stays valid after the call.
const UiStyles& Styles() {
  static UiStyleCache cache;
  return cache.Get("dark", true);
}

std::vector<std::string> PlainRows(const std::string& s) {
  return RenderedLines(termui::StripEscapes(s));
}

TEST(RenderComposer, ScrollWindowFollowsTheCursor) {
  ComposerModel c;
  // 25 rows with the cursor on the last one: the window of 20 starts at row 5, so rows[0] is the
  // top rule, rows[1] to rows[20] hold text and rows[21] is the bottom rule.
  for (int i = 0; i < 25; ++i) c.input += (i ? "\n" : "") + std::to_string(i);
  c.cursor_pos = c.input.size();
  ComposerView v;
  ComposerGeometry g;
  auto rows = PlainRows(RenderComposer(c, v, 30, Styles(), &g));
  EXPECT_EQ(c.scroll_offset, 5);
  EXPECT_EQ(rows[0], "───────── ↑ 5 lines ──────────");  // the odd cell on the right
  EXPECT_EQ(rows[1], "5");
  EXPECT_EQ(rows[21], "──────────────────────────────");
  EXPECT_EQ(g.line_count, 25);
  EXPECT_EQ(g.visible_start, 5);
  EXPECT_EQ(g.input_offset, 1);
  // Row 0 lies above the stored offset 5, so the window moves up and the five hidden lines are now
  // below.
  c.cursor_pos = 0;
  rows = PlainRows(RenderComposer(c, v, 30, Styles(), &g));
  EXPECT_EQ(c.scroll_offset, 0);
  EXPECT_EQ(rows[21], "───────── ↓ 5 lines ──────────");
  // A stored offset beyond the end is pulled back first.
  c.input = "short";
  // 99 is past the five bytes of "short", so the cursor is set back to 5.
  c.cursor_pos = 99;
  c.scroll_offset = 40;
  RenderComposer(c, v, 30, Styles(), &g);
  EXPECT_EQ(c.scroll_offset, 0);
  EXPECT_EQ(c.cursor_pos, 5u);
}

TEST(RenderComposer, CursorAndSelection) {
  EXPECT_EQ(termui::StripEscapes(RenderComposerCursor("abc", 3, false, false)), "abc ");
  EXPECT_EQ(RenderComposerCursor("abc", 3, false, true), "abc ");
  EXPECT_EQ(RenderComposerCursor("abc", 1, false, true), "abc");
  EXPECT_EQ(RenderComposerCursor("abc", 3, true, false), "abc" + std::string(kCursorMarker));
  // Finding "é" unbroken shows that the style codes were not put between its two bytes.
  EXPECT_NE(RenderComposerCursor("aé", 1, false, false).find("é"), std::string::npos);
  ComposerModel c;
  c.input = "hello world";
  c.cursor_pos = 3;
  c.sel_active = true;
  c.sel_anchor = c.sel_focus = 3;  // empty: the cursor is drawn
  ComposerView v;
  v.hardware_cursor = true;
  std::string out = RenderComposer(c, v, 40, Styles(), nullptr);
  EXPECT_NE(out.find("hel" + std::string(kCursorMarker) + "lo"), std::string::npos);
  // Bytes 2 to 8 are marked whichever end is the anchor, and a selection that isn't empty replaces
  // the cursor.
  c.sel_anchor = 8;
  c.sel_focus = 2;  // reversed
  out = RenderComposer(c, v, 40, Styles(), nullptr);
  EXPECT_NE(out.find("he\x1b[7mllo wo\x1b[0mrld"), std::string::npos);
  EXPECT_EQ(out.find(kCursorMarker), std::string::npos);
  // With the selection off, only the missing focus keeps the marker away.
  c.sel_active = false;
  v.focused = false;
  EXPECT_EQ(RenderComposer(c, v, 40, Styles(), nullptr).find(kCursorMarker), std::string::npos);
}

TEST(RenderComposer, PathLineToastAndNotices) {
  testkit::EnvGuard env;
  EXPECT_EQ(ComposerScrollBorder("↑", 5, 8), " ↑ 5 li…");
  EXPECT_EQ(ComposerScrollBorder("↑", 5, 1), "…");
  auto [path, branch] = StatusPathLine(env.Home().string() + "/proj", "main", 40);
  EXPECT_EQ(path, "~/proj");
  EXPECT_EQ(branch, " (main)");
  // " (feature-branch)" takes 17 cells, more than the 10 given, so the path is left its minimum of
  // one.
  auto narrow = StatusPathLine("/very/long/path", "feature-branch", 10);
  EXPECT_EQ(narrow.first, "…");
  ComposerModel c;
  ComposerView v;
  v.working_directory = "/w";
  v.footer = "FOOTER";
  auto rows = PlainRows(RenderComposer(c, v, 40, Styles(), nullptr));
  EXPECT_EQ(rows[rows.size() - 2], "/w");
  EXPECT_EQ(rows.back(), "FOOTER");
  v.toast = "✓ Copied to clipboard";
  rows = PlainRows(RenderComposer(c, v, 40, Styles(), nullptr));
  EXPECT_EQ(rows[rows.size() - 2], "✓ Copied to clipboard");
  // A toast still set would hide the transcript hint.
  v.toast.clear();
  v.transcript_focus = true;
  rows = PlainRows(RenderComposer(c, v, 200, Styles(), nullptr));
  EXPECT_EQ(rows[rows.size() - 2], "transcript focus · ↑↓/jk move · space expand · c copy · esc back");
}

}  // namespace
}  // namespace oru::ui::tui
