/*
 * Checks how the subagent panel's state changes and what text it draws. The model tests feed list
 * answers, ticks and keys into one SubagentsModel in sequence, so a step starts from the state the
 * earlier ones left. The widget tests fill a model by hand and compare the drawn lines with their
 * escapes removed. Time is passed in as the fixed kNow, which keeps elapsed times the same on each
 * run.
 */
#include "ui/tui/subagents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/screen_document.h"

namespace oru::ui::tui {
namespace {

using testing::kNow;

// Leaves started_at and the counters unset, so a plain row is only title, status and id, as in
// "agent 2 · idle · 2".
standard::SubagentView View(std::string id, std::string status, int todos_done = 0) {
  standard::SubagentView v;
  v.session_id = standard::SessionID(id);
  v.title = "agent " + id;
  v.status = standard::SubagentStatus(status);
  v.todos_done = todos_done;
  return v;
}

// Static because a reference is handed out and must outlive the call.
const UiStyles& Styles() {
  static UiStyleCache cache;
  return cache.Get("dark", true);
}

std::vector<std::string> Plain(const std::string& s) {
  return RenderedLines(platform::termui::StripEscapes(s));
}

TEST(SubagentsModel, ActivityRecordsChangesOnly) {
  SubagentsModel s;
  std::string focus = "composer";
  standard::SessionID open("s1");
  ASSERT_TRUE(ApplySubagentsMsg(s, {open, {View("a", "running"), View("b", "running")}, {}}, open,
                                focus, kNow));
  EXPECT_TRUE(s.activity.empty());  // the first list seeds silently
  // Only a changed status, so one entry is logged and the still running b adds none.
  ApplySubagentsMsg(s, {open, {View("a", "idle"), View("b", "running")}, {}}, open, focus, kNow);
  ASSERT_EQ(s.activity.size(), 1u);
  EXPECT_EQ(s.activity[0].line, "idle");
  EXPECT_EQ(s.activity_gen, 1u);
  std::vector<standard::SubagentView> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(View("n" + std::to_string(i), "running"));
  // Seven unknown ids arrive in one list. The log stops at its cap of 5 with n6 last, and
  // activity_gen goes from 1 to 2: once per list, not per entry.
  ApplySubagentsMsg(s, {open, seven, {}}, open, focus, kNow);
  EXPECT_EQ(s.activity.size(), 5u);
  EXPECT_EQ(s.activity.back().session_id.String(), "n6");
  EXPECT_EQ(s.activity_gen, 2u);
  // Another session's answer changes nothing.
  s.loading = true;
  // A late answer for s2 must not end the loading state of the open s1.
  EXPECT_FALSE(ApplySubagentsMsg(s, {standard::SessionID("s2"), {}, {}}, open, focus, kNow));
  EXPECT_TRUE(s.loading);
  // The focused panel empties: the focus goes back to the composer.
  s.focused = true;
  focus = "subagents";
  ApplySubagentsMsg(s, {open, {}, {}}, open, focus, kNow);
  EXPECT_EQ(focus, "composer");
  EXPECT_FALSE(s.focused);
}

TEST(SubagentsModel, TickerAndKeys) {
  SubagentsModel s;
  s.list = {View("a", "idle")};
  EXPECT_FALSE(EnsureSubagentTicker(s));
  s.list = {View("a", "running"), View("b", "paused")};
  EXPECT_TRUE(EnsureSubagentTicker(s));
  EXPECT_FALSE(EnsureSubagentTicker(s));  // already armed
  // A tick of an older generation is refused and leaves the pending one armed; only the current
  // generation disarms it.
  EXPECT_FALSE(SubagentTickDue(s, s.gen - 1));
  EXPECT_TRUE(s.armed);
  EXPECT_TRUE(SubagentTickDue(s, s.gen));
  EXPECT_FALSE(s.armed);
  std::string focus = "subagents";
  s.focused = true;
  HandleSubagentsKey(s, "k", focus);
  EXPECT_EQ(s.selected_idx, 0);
  HandleSubagentsKey(s, "j", focus);
  // The second "j" has no row to go to: with two rows the index goes 0, 1, 1.
  HandleSubagentsKey(s, "j", focus);
  EXPECT_EQ(s.selected_idx, 1);
  EXPECT_EQ(HandleSubagentsKey(s, "ctrl+d", focus), SubagentsKeyAction::kArmOrStop);
  // Armed by hand here; a key other than ctrl+d then drops the pending stop.
  s.stop_armed_id = standard::SessionID("b");
  HandleSubagentsKey(s, "x", focus);
  EXPECT_TRUE(s.stop_armed_id.String().empty());
  EXPECT_EQ(HandleSubagentsKey(s, "enter", focus), SubagentsKeyAction::kOpen);
  HandleSubagentsKey(s, "esc", focus);
  EXPECT_EQ(focus, "composer");
}

TEST(SubagentsWidget, RowsHeaderAndWindow) {
  SubagentsModel s;
  for (int i = 0; i < 5; ++i) s.list.push_back(View(std::to_string(i), i < 2 ? "running" : "idle"));
  auto rows = Plain(RenderSubagentsWidget(s, 80, Styles(), kNow));
  // Unfocused, three rows are drawn under the header, so 5 - 3 = 2 are counted as more.
  EXPECT_EQ(rows[0], "agents 5 · 2 running · … 2 more");
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], "  • agent 2 · idle · 2");
  s.list.clear();
  for (int i = 0; i < 20; ++i) s.list.push_back(View("r" + std::to_string(i), "idle"));
  s.focused = true;
  s.selected_idx = 15;
  rows = Plain(RenderSubagentsWidget(s, 80, Styles(), kNow));
  // Focused, the window has twelve rows and ends at the selection: r4 to r15. The header counts
  // only the rows below it, r16 to r19.
  EXPECT_EQ(rows[0], "agents 20 · 0 running · … 4 more");
  EXPECT_THAT(rows[1], ::testing::HasSubstr("agent r4 "));
  EXPECT_THAT(rows[12], ::testing::StartsWith("  ▸ • agent r15"));
  EXPECT_EQ(rows.back(), "  ↑/↓ select · enter open · ctrl+d twice stop · esc close");
  // With the selection at the top the window is r0 to r11, which leaves 8 below.
  s.selected_idx = 0;
  EXPECT_EQ(Plain(RenderSubagentsWidget(s, 80, Styles(), kNow))[0],
            "agents 20 · 0 running · … 8 more");
}

TEST(SubagentsWidget, RowTextAndActivity) {
  auto v = View("ses_abcdefghij", "paused");
  v.started_at = base::FormatRFC3339Nano(kNow - std::chrono::minutes(185));
  v.current_tool = " bash ";
  v.todos_total = 3;
  v.todos_done = 1;
  v.changed_files = 1;
  v.jobs_running = 2;
  v.tokens_used = 1500;
  EXPECT_EQ(SubagentRowText(v, kNow),
            "agent ses_abcdefghij · paused · for 3h05m · bash · todos 1/3 · 1 file · 2 jobs · 1.5k tok "
            "· ses_abcdef");
  auto u = View("x", "unreadable");
  u.title.clear();
  u.error = "session is unavailable";
  EXPECT_EQ(SubagentRowText(u, kNow), "x · unreadable · session is unavailable");
  EXPECT_EQ(SubagentElapsed(std::chrono::milliseconds(59900)), "59s");
  // A start after now gives no elapsed part at all, rather than a negative one.
  auto future = View("f", "running");
  future.started_at = base::FormatRFC3339(kNow + std::chrono::minutes(1));
  EXPECT_EQ(SubagentRowText(future, kNow), "agent f · running · f");
  SubagentsModel s;
  s.list = {View("a", "running")};
  // Of four entries only the newest two are drawn, below the header and the single agent row.
  for (int i = 0; i < 4; ++i) s.activity.push_back({standard::SessionID("a"), "A", "line" + std::to_string(i), kNow});
  auto rows = Plain(RenderSubagentsWidget(s, 80, Styles(), kNow));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows[2], ::testing::EndsWith("A · line2"));
  EXPECT_THAT(rows[3], ::testing::EndsWith("A · line3"));
  // Width 3: the head does not fit, so the row is cut plain.
  rows = Plain(RenderSubagentsWidget(s, 3, Styles(), kNow));
  EXPECT_EQ(platform::termui::StringWidth(rows[1]), 3);
}

}  // namespace
}  // namespace oru::ui::tui
