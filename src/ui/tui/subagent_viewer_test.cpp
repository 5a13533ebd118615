/*
 * Calls the viewer's functions directly, without the controller around them. Times are passed in
 * as offsets from a fixed kNow, so the stop window is tested without waiting. Returned commands
 * are run by hand to get their message, which is then applied or inspected.
 */
#include "ui/tui/subagent_viewer.h"

#include <any>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/termui/ansi.h"
#include "ui/tui/internal/test_screen.h"

namespace oru::ui::tui {
namespace {

using std::chrono::milliseconds;
using testing::kNow;

// Records each command it is given. A refusal is still a successful call whose acknowledgement is
// not accepted, so it tests the refusal path and not a failing call.
class FakeCommands : public standard::CommandService {
 public:
  std::vector<standard::CommandEnvelope> got;
  bool refuse = false;
  base::Result<standard::CommandAck> Execute(const base::Context&,
                                             const standard::CommandEnvelope& env) override {
    got.push_back(env);
    standard::CommandAck ack;
    ack.accepted = !refuse;
    if (refuse) ack.error = standard::StructuredError{.message = "turn already ended"};
    return ack;
  }
};

standard::SubagentView Child(std::string status) {
  standard::SubagentView v;
  // The id has ten characters after the prefix, enough to show that the short form cuts it to
  // "ses_abcdef".
  v.session_id = standard::SessionID("ses_abcdefghij");
  v.title = "Researcher";
  v.status = standard::SubagentStatus(status);
  return v;
}

TEST(SubagentStop, ArmThenStopWithinThreeSeconds) {
  FakeCommands cmds;
  SubagentsModel panel;
  auto ctx = base::Context::Background();
  // An idle child gives a notice and no command, and must leave nothing armed for the next call.
  EXPECT_FALSE(ArmOrStopSubagent(panel, Child("idle"), &cmds, ctx, kNow));
  EXPECT_EQ(panel.notice, "Researcher is not running");
  EXPECT_FALSE(ArmOrStopSubagent(panel, Child("running"), &cmds, ctx, kNow));
  EXPECT_EQ(panel.notice, "press ctrl+d again to stop Researcher");
  // Exactly three seconds after arming is the last moment that still stops.
  Cmd stop = ArmOrStopSubagent(panel, Child("running"), &cmds, ctx, kNow + std::chrono::seconds(3));
  ASSERT_TRUE(stop);
  EXPECT_EQ(panel.notice, "stopping Researcher…");
  // The command service is first called here; building the command sent nothing.
  auto msg = std::any_cast<SubagentStopMsg>(stop());
  ASSERT_EQ(cmds.got.size(), 1u);
  EXPECT_EQ(cmds.got[0].type.String(), "abort");
  EXPECT_EQ(cmds.got[0].session_id.String(), "ses_abcdefghij");
  EXPECT_TRUE(cmds.got[0].id.String().starts_with("cmd-tui-stop-"));
  // With no viewer open, the result is reported in the panel.
  std::optional<SubagentViewerState> none;
  EXPECT_TRUE(ApplySubagentStop(none, panel, msg));
  EXPECT_EQ(panel.notice, "stopped Researcher; its session is kept");
  // 3.1 s apart arms again.
  ArmOrStopSubagent(panel, Child("running"), &cmds, ctx, kNow);
  // The stop above cleared the arming, so the call before this one armed at kNow and this one
  // comes 100 ms too late.
  EXPECT_FALSE(ArmOrStopSubagent(panel, Child("running"), &cmds, ctx, kNow + milliseconds(3100)));
  // A refusal is reported and no refresh follows from the panel.
  cmds.refuse = true;
  // Built directly, without the two presses, as only the handling of the answer matters here.
  msg = std::any_cast<SubagentStopMsg>(StopSubagent(&cmds, ctx, Child("running").session_id, "Researcher", kNow)());
  EXPECT_FALSE(ApplySubagentStop(none, panel, msg));
  EXPECT_EQ(panel.notice, "could not stop Researcher: turn already ended");
  // A missing service must come back as an error in the message, just like a refusal.
  msg = std::any_cast<SubagentStopMsg>(StopSubagent(nullptr, ctx, Child("running").session_id, "R", kNow)());
  EXPECT_EQ(msg.err->Message(), "the command service is unavailable");
}

TEST(SubagentViewer, LoadReplayPollAndTexts) {
  std::optional<SubagentViewerState> viewer = OpenSubagentViewer(Child("running"));
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  RenderEnv env{.width = 60};
  EXPECT_THAT(platform::termui::StripEscapes(RenderSubagentViewerBody(viewer, 60, env, st, kNow)),
              ::testing::HasSubstr("Loading subagent history…"));
  SubagentViewMsg msg;
  msg.session_id = viewer->session_id;
  // This status, not that of the child passed on opening, makes the load return a tick.
  msg.projection.turn_status = standard::TurnStatus("running");
  standard::EventEnvelope e;
  e.type = standard::EventType("user_message_committed");
  e.durability = standard::kEventDurabilityDurable;
  e.seq = 1;
  standard::Message m;
  m.id = standard::MessageID("m1");
  m.role = standard::Role("user");
  m.content.push_back(standard::NewTextContent("find the bug"));
  // The event carries the message as JSON, the form in which the replay reads it.
  e.payload = base::RawJson::FromJson(nlohmann::json(m));
  msg.events = {e};
  // Another session's answer is dropped.
  SubagentViewMsg other = msg;
  other.session_id = standard::SessionID("ses_other");
  EXPECT_FALSE(ApplySubagentView(viewer, other));
  Cmd tick = ApplySubagentView(viewer, msg);
  EXPECT_TRUE(tick);  // the child runs: poll again in 2 s
  // The dropped answer did not count: one load was accepted, so gen is 1 and not 2.
  EXPECT_EQ(viewer->gen, 1u);
  EXPECT_TRUE(SubagentViewerTickDue(viewer, {viewer->session_id, 1}));
  // A tick numbered 0 belongs to the time before the first load and is stale.
  EXPECT_FALSE(SubagentViewerTickDue(viewer, {viewer->session_id, 0}));
  EXPECT_THAT(platform::termui::StripEscapes(RenderSubagentViewerBody(viewer, 60, env, st, kNow)),
              ::testing::HasSubstr("find the bug"));
  EXPECT_EQ(platform::termui::StripEscapes(RenderSubagentViewerHeader("HEAD", viewer, 80, st)),
            "HEAD\n↳ subagent · Researcher · ses_abcdef · running");
  // Viewer stop: not running once the child is idle.
  msg.projection.turn_status = standard::TurnStatus("completed");
  // With no events in the new answer, the prompt shown before has to disappear, which proves that
  // the model is rebuilt and not added to.
  msg.events.clear();
  EXPECT_FALSE(ApplySubagentView(viewer, msg));
  EXPECT_EQ(ViewerStatusWord(*viewer), "idle");
  FakeCommands cmds;
  EXPECT_FALSE(ArmOrStopViewedSubagent(*viewer, &cmds, base::Context::Background(), kNow));
  EXPECT_EQ(viewer->notice, "this subagent is not running");
  EXPECT_THAT(platform::termui::StripEscapes(RenderSubagentViewerBody(viewer, 60, env, st, kNow)),
              ::testing::HasSubstr("This subagent has no messages yet."));
  std::string bar = platform::termui::StripEscapes(RenderSubagentViewerBar(viewer, 80, st));
  EXPECT_THAT(bar, ::testing::HasSubstr("  viewing subagent · ses_abcdef · idle · ctrl+d twice stop · esc back"));
  // The notice is the last line of the bar, indented by two columns.
  EXPECT_THAT(bar, ::testing::EndsWith("  this subagent is not running"));
  // An id shorter than the cut is returned whole.
  EXPECT_EQ(ShortSubagentID("abc"), "abc");
}

}  // namespace
}  // namespace oru::ui::tui
