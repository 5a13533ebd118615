/*
 * Drives the full UI model with keys, clicks and messages, and checks its state, the commands it
 * sent and the rows it draws. The fixture supplies two children and a stored history. Messages
 * produced by a step are picked out by type and fed back by hand, which lets a test hold one back,
 * change it, or deliver it late. Time moves only where a test advances the fixture's clock.
 */
#include <gtest/gtest.h>

#include "platform/termui/text.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace tu = platform::termui;
using testing::ModelFixture;
using testing::Of;
using testing::Run;

st::SubagentView Child(std::string id, std::string title, std::string status) {
  st::SubagentView v;
  v.session_id = st::SessionID(std::move(id));
  v.title = std::move(title);
  v.status = st::SubagentStatus(std::move(status));
  return v;
}

// The child's stored events: one prompt.
struct History : public SettingsService, public SessionHistoryService {
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
  base::Result<std::vector<st::EventEnvelope>> SessionEvents(const base::Context&,
                                                             const st::SessionID& id) override {
    // The same single prompt is returned for whichever session is asked for, so the viewer tests
    // can look for its text.
    return std::vector<st::EventEnvelope>{testing::UserMessageEvent(id, "look into the flaky test")};
  }
};

// One running and one idle child cover both sides of the live check: the running one arms the
// ticker and can be stopped, the idle one refuses the stop.
struct SubagentFixture : ModelFixture {
  History history;

  SubagentFixture() {
    // The controller reaches the session history by a cast from the settings pointer, so one
    // object has to implement both interfaces.
    m->settings = &history;
    m->width = 80;
    m->height = 24;
    m->mouse_enabled = true;
    queries.children = {Child("ses_alpha12345", "alpha", "running"),
                        Child("ses_beta123456", "beta", "idle")};
  }
  // The start-up list query, answered.
  void LoadList() {
    // A failed ASSERT leaves just this helper, not the calling test, and it compiles only because
    // the function returns void.
    auto lists = Of<SubagentsMsg>(Run(m->Init()));
    ASSERT_EQ(lists.size(), 1u);
    Feed(lists[0]);
  }
  std::vector<std::string> Frame() {
    // The view is drawn first so that the rows read below reflect the current state. Escapes are
    // stripped because styling would otherwise split the text a test searches for.
    m->View();
    std::vector<std::string> rows;
    for (const auto& l : m->screen.scroll.frame_lines) rows.push_back(tu::StripEscapes(l));
    return rows;
  }
  // Gives the first row holding the text, or -1. Tests therefore write "at least 0" for shown and
  // "less than 0" for absent.
  int RowOf(std::string_view text) {
    auto rows = Frame();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<Msg> Click(int x, int y) {
    // The messages of the press are what the caller gets; those of the release are discarded.
    auto out = Feed(tu::MouseMsg{.x = x, .y = y, .button = tu::MouseButton::kLeft,
                                 .action = tu::MouseAction::kPress});
    Feed(tu::MouseMsg{.x = x, .y = y, .button = tu::MouseButton::kLeft,
                      .action = tu::MouseAction::kRelease});
    return out;
  }
};

TEST(SubagentPanel, ListsChildrenAndRefreshesWhileOneRuns) {
  SubagentFixture f;
  f.LoadList();
  ASSERT_EQ(f.m->subagents.list.size(), 2u);
  EXPECT_TRUE(f.m->subagents.armed);
  EXPECT_GE(f.RowOf("agents 2 · 1 running"), 0);
  EXPECT_GE(f.RowOf("alpha · running"), 0);

  // The 2 s tick queries again; a stale one does nothing.
  const uint64_t gen = f.m->subagents.gen;
  EXPECT_TRUE(Of<SubagentsMsg>(f.Feed(SubagentTickMsg{gen - 1})).empty());
  // The due tick also clears the armed flag, so the answer fed below decides afresh whether
  // another tick is needed.
  auto again = Of<SubagentsMsg>(f.Feed(SubagentTickMsg{gen}));
  ASSERT_EQ(again.size(), 1u);
  // The answer is edited before it is fed, as if alpha had finished between two polls. With both
  // children idle nothing is left to poll for.
  f.queries.children[0].status = st::SubagentStatus("idle");
  again[0].subagents = f.queries.children;
  f.Feed(again[0]);
  EXPECT_FALSE(f.m->subagents.armed) << "no child runs: no further tick";
  EXPECT_GE(f.RowOf("alpha · idle"), 0) << "the change shows in the activity log";

  // A list for a session no longer shown is dropped.
  f.Feed(SubagentsMsg{st::SessionID("ses_other"), {}, std::nullopt});
  EXPECT_EQ(f.m->subagents.list.size(), 2u);
}

TEST(SubagentPanel, KeysFocusSelectAndStopWithTwoPresses) {
  SubagentFixture f;
  // The list has not been loaded at this point, so the shortcut must leave the focus where it was.
  f.Key("a", tu::kModCtrl | tu::kModShift);
  EXPECT_EQ(f.m->focus, "composer") << "nothing to focus yet";
  f.LoadList();
  f.Key("a", tu::kModCtrl | tu::kModShift);
  EXPECT_EQ(f.m->focus, "subagents");
  EXPECT_TRUE(f.m->subagents.focused);
  EXPECT_GE(f.RowOf("↑/↓ select · enter open · ctrl+d twice stop · esc close"), 0);

  f.Type("x");
  EXPECT_EQ(f.m->composer.input, "") << "the panel takes every key";
  // From index 0 this moves to beta, the idle child, so the ctrl+d that follows gives a notice and
  // arms nothing.
  f.Key("j");
  EXPECT_EQ(f.m->subagents.selected_idx, 1);
  f.Key("d", tu::kModCtrl);
  EXPECT_EQ(f.m->subagents.notice, "beta is not running");
  // Back on alpha, which runs: the next ctrl+d arms but sends no command.
  f.Key("k");
  f.Key("d", tu::kModCtrl);
  EXPECT_EQ(f.m->subagents.notice, "press ctrl+d again to stop alpha");
  EXPECT_GE(f.RowOf("press ctrl+d again to stop alpha"), 0);
  // Any other key disarms.
  f.Key("down");
  f.Key("up");
  // Moving down and up again returned to alpha but cleared the arming, so this press counts as a
  // first one. The next press is the one that sends the abort.
  f.Key("d", tu::kModCtrl);
  EXPECT_TRUE(f.commands.sent.empty());
  auto stopped = Of<SubagentStopMsg>(f.Key("d", tu::kModCtrl));
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_EQ(f.commands.sent.size(), 1u);
  EXPECT_EQ(f.commands.sent[0].type.String(), "abort");
  // The abort is addressed to the child's session, not to the session open in the main view.
  EXPECT_EQ(f.commands.sent[0].session_id.String(), "ses_alpha12345");
  auto refreshed = Of<SubagentsMsg>(f.Feed(stopped[0]));
  EXPECT_EQ(f.m->subagents.notice, "stopped alpha; its session is kept");
  EXPECT_EQ(refreshed.size(), 1u) << "the list is read again after a stop";

  f.Key("esc");
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_FALSE(f.m->subagents.focused);
  f.Type("x");
  EXPECT_EQ(f.m->composer.input, "x");
}

TEST(SubagentPanel, ClickOnTheWidgetFocusesIt) {
  SubagentFixture f;
  f.LoadList();
  // The row is looked up in the drawn frame, so the click does not depend on how many lines stand
  // above the widget.
  int y = f.RowOf("alpha · running");
  ASSERT_GE(y, 0);
  f.Click(4, y);
  EXPECT_EQ(f.m->focus, "subagents");
  // ctrl+b comes before the focused panel's keys and moves the focus to the jobs.
  f.m->projection.processes["job0"] = testing::RunningJob("job0", "sleep 9", f.clock.Now());
  f.Key("b", tu::kModCtrl);
  EXPECT_EQ(f.m->focus, "jobs");
  EXPECT_FALSE(f.m->subagents.focused);
}

TEST(SubagentViewer, OpensPollsStopsAndCloses) {
  SubagentFixture f;
  // The viewer judges a child by the turn status of its loaded projection, not by the status in
  // the panel's list. Without this the load would not lead to a poll.
  f.queries.SetStatus(st::kTurnRunning);
  f.LoadList();
  f.Key("a", tu::kModCtrl | tu::kModShift);
  auto loads = Of<SubagentViewMsg>(f.Key("enter"));
  ASSERT_TRUE(f.m->subagent_viewer.has_value());
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_FALSE(f.m->subagents.focused);
  EXPECT_GE(f.RowOf("Loading subagent history…"), 0);
  ASSERT_EQ(loads.size(), 1u);
  f.Feed(loads[0]);
  EXPECT_GE(f.RowOf("↳ subagent · alpha · ses_alpha1 · running"), 0);
  EXPECT_GE(f.RowOf("look into the flaky test"), 0);
  EXPECT_GE(f.RowOf("viewing subagent · ses_alpha1 · running · ctrl+d twice stop · esc back"), 0);
  EXPECT_LT(f.RowOf("agents 2"), 0) << "the panel gives way to the viewer";

  // The 2 s poll loads again; a tick of an older load does nothing.
  const uint64_t gen = f.m->subagent_viewer->gen;
  const st::SessionID child("ses_alpha12345");
  EXPECT_TRUE(Of<SubagentViewMsg>(f.Feed(SubagentViewerTickMsg{child, gen - 1})).empty());
  EXPECT_EQ(Of<SubagentViewMsg>(f.Feed(SubagentViewerTickMsg{child, gen})).size(), 1u);

  // Keys other than ctrl+d and esc are swallowed; the mouse selects nothing.
  f.Type("x");
  EXPECT_EQ(f.m->composer.input, "");
  int y = f.RowOf("look into");
  f.Click(4, y);
  EXPECT_FALSE(f.m->screen.transcript.selecting || f.m->screen.transcript.has_selection);
  f.Feed(CoalescedWheelMsg{.x = 4, .y = 4, .lines = -1});
  EXPECT_FALSE(f.m->scrollbar_visible);

  f.Key("d", tu::kModCtrl);
  EXPECT_EQ(f.m->subagent_viewer->notice, "press ctrl+d again to stop this subagent");
  // This is 100 ms past the 3 s window, so the earlier press has expired and the next one arms
  // anew.
  f.clock.Advance(std::chrono::milliseconds(3100));
  f.Key("d", tu::kModCtrl);
  EXPECT_TRUE(f.commands.sent.empty()) << "3.1 s later the press arms again";
  auto stopped = Of<SubagentStopMsg>(f.Key("d", tu::kModCtrl));
  ASSERT_EQ(stopped.size(), 1u);
  // The refusal is written into the message by hand; the fake service itself accepted the command.
  stopped[0].err = base::Error::New("refused");
  EXPECT_EQ(Of<SubagentsMsg>(f.Feed(stopped[0])).size(), 1u) << "a failed stop still refreshes";
  EXPECT_GE(f.RowOf("could not stop alpha: refused"), 0);

  // ctrl+c goes on to the interrupt keys.
  f.SetRunning();
  f.Key("c", tu::kModCtrl);
  // The first command is the child's abort from above, the second the interrupt of the open
  // session, ses_a.
  ASSERT_EQ(f.commands.sent.size(), 2u);
  EXPECT_EQ(f.commands.sent[1].session_id.String(), "ses_a");

  f.Key("esc");
  EXPECT_FALSE(f.m->subagent_viewer.has_value());
  // The same answer as before is delivered once more after closing, and must not bring the viewer
  // back.
  f.Feed(loads[0]);
  EXPECT_FALSE(f.m->subagent_viewer.has_value()) << "a late load finds no viewer";
  EXPECT_GE(f.RowOf("agents 2"), 0);
}

TEST(SubagentViewer, SessionSwitchDropsPanelAndViewer) {
  SubagentFixture f;
  f.LoadList();
  f.Key("a", tu::kModCtrl | tu::kModShift);
  f.Key("enter");
  ASSERT_TRUE(f.m->subagent_viewer.has_value());
  // Taken before the switch, so that the old tick can be replayed against the new session's state.
  const uint64_t gen = f.m->subagents.gen;
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_b");
  auto msgs = f.Feed(SessionChangedMsg{p, std::nullopt});
  EXPECT_FALSE(f.m->subagent_viewer.has_value());
  EXPECT_TRUE(f.m->subagents.list.empty());
  EXPECT_TRUE(Of<SubagentsMsg>(f.Feed(SubagentTickMsg{gen})).empty())
      << "the old session's tick is stale";
  // The switch itself asks for the new session's list, without waiting for a tick.
  auto lists = Of<SubagentsMsg>(msgs);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].session_id.String(), "ses_b");
}

}  // namespace
}  // namespace oru::ui::tui
