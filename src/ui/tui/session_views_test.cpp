/*
 * Checks what the model does to a running turn and to view state when a session's history arrives
 * or the session changes. Both tests push a message through Update on a fixture model and read its
 * fields afterwards.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

// Both interfaces sit on one object because the test hands the model just a settings pointer.
class Liveness : public SettingsService, public TurnLiveness {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return SettingsSnapshot{}; }
  bool TurnRunning(const st::SessionID&) override { return running; }
  bool running = false;
};

TEST(SessionViewsTest, HistoryOfATurnNoProcessRunsSettlesIt) {
  const std::string kNotice =
      "⚠ Turn still marked running, but not in this window — another oru process may own it.";
  struct Case {
    bool has_liveness, running;
    bool settled;
  } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const auto& c : cases) {
    ModelFixture f;
    Liveness live;
    live.running = c.running;
    if (c.has_liveness) f.m->settings = &live;
    f.m->projection.turn_status = st::kTurnRunning;
    f.m->status.active = true;
    // Starts at false so that the later check proves the update turned it on.
    f.m->screen.scroll.follow = false;
    f.m->Update(SessionHistoryMsg{f.m->projection.session_id, {}, std::nullopt});
    EXPECT_TRUE(f.m->screen.scroll.follow);
    EXPECT_EQ(f.m->status.active, !c.settled);
    bool noticed = !f.m->timeline.blocks.empty() && f.m->timeline.blocks.back().content == kNotice;
    EXPECT_EQ(noticed, c.settled);
  }
}

TEST(SessionViewsTest, SwitchResetsTheSessionView) {
  ModelFixture f;
  // Typed text, a menu frame, a retry and a released scroll are set up first, so the checks below
  // can't pass on defaults.
  f.m->composer.SetText("/mo");
  f.m->menu.frames.push_back(MenuFrame{"slash", ""});
  f.m->status.SetProviderRetry(1, 3, std::chrono::seconds(1), "x", f.clock.Now());
  f.m->screen.scroll.follow = false;
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_b");
  f.m->Update(SessionChangedMsg{p, std::nullopt});
  EXPECT_EQ(f.m->composer.input, "");
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_EQ(f.m->status.retry_attempt, 0);
  EXPECT_TRUE(f.m->screen.scroll.follow);
  EXPECT_EQ(f.m->projection.session_id, st::SessionID("ses_b"));
}

}  // namespace
}  // namespace oru::ui::tui
