#include <gtest/gtest.h>

#include "testkit/env_guard.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
namespace tu = platform::termui;

TEST(NotificationsTest, OnlyInTheBackgroundOfATerminalThatReportsFocus) {
  testkit::EnvGuard env;
  for (const char* key : {"SSH_TTY", "SSH_CONNECTION", "DBUS_SESSION_BUS_ADDRESS"}) env.Unset(key);
  env.Set("XDG_RUNTIME_DIR", env.Home().string());  // no session bus: no notification service
  {
    ModelFixture silent;
    silent.Feed(tu::BlurMsg{});
    // The terminal has not said it reports focus: a blur alone proves nothing.
    EXPECT_EQ(silent.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  }
  ModelFixture f;
  EXPECT_FALSE(f.m->View().report_focus);
  f.Feed(tu::ModeReportMsg{1004, 2, true});
  ASSERT_TRUE(f.m->caps.ReportFocusEvents);
  // Only now does the screen ask the terminal for focus events at all.
  EXPECT_TRUE(f.m->View().report_focus);
  f.Feed(tu::BlurMsg{});
  // Whether the desktop's service is there is asked in a command, not on the UI thread; the
  // choice follows its answer.
  auto probe = f.m->NotifyTurnFinished("turn_failed", base::ZeroTime());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(f.m->notification_reason, "");
  auto answer = probe();
  ASSERT_TRUE(std::any_cast<NativeNotifierMsg>(&answer));
  EXPECT_EQ(f.m->Update(answer), nullptr);
  EXPECT_EQ(f.m->notification_reason, "notifications disabled (terminal does not report focus events)");
  env.Set("SSH_TTY", "/dev/pts/3");
  EXPECT_NE(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  EXPECT_EQ(f.m->notification_reason, "terminal notifications (ssh session) [osc 777]");
  f.Feed(tu::OscMsg{99, "99;i=oru-osc99-query:p=?;p=title,body"});
  EXPECT_NE(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  EXPECT_EQ(f.m->notification_reason, "terminal notifications (ssh session) [osc 99]");
  // A completed turn with no run status shown was never watched.
  EXPECT_EQ(f.m->NotifyTurnFinished("turn_completed", base::ZeroTime()), nullptr);
  f.m->config.notifications = "bell";
  EXPECT_NE(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  EXPECT_EQ(f.m->notification_reason, "terminal bell (config)");
  f.Feed(tu::FocusMsg{});
  EXPECT_EQ(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  f.Feed(tu::BlurMsg{});
  f.m->config.notifications = "disabled";
  EXPECT_EQ(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
}

TEST(NotificationsTest, Bodies) {
  EXPECT_EQ(TurnFinishedBody("turn_failed", "ses_a", std::pair{9, 5}), "Turn failed · ses_a · 09:05");
  EXPECT_EQ(TurnFinishedBody("turn_aborted", "", std::nullopt), "Turn cancelled");
  EXPECT_EQ(TurnFinishedBody("turn_completed", "s", std::nullopt), "Turn completed · s");
  st::ProcessState p;
  p.id = "job1";
  p.command = "  make   all\n  ";
  p.exit_code = 2;
  EXPECT_EQ(BackgroundJobBody(p), "Job finished: make all (exit 2)");
  p.command = "";
  p.exit_code = 0;
  EXPECT_EQ(BackgroundJobBody(p), "Job finished: job1");
  EXPECT_EQ(SubagentSettledBody("ses_c", " ", " Title "), "Subagent finished: ses_c · Title");
  EXPECT_EQ(SubagentSettledBody("ses_c", " done ", ""), "Subagent finished: done");
  st::ApprovalRequest r;
  EXPECT_EQ(ApprovalRequestedBody(r), "Approval needed");
  r.tool_name = "bash";
  r.description = "run it";
  EXPECT_EQ(ApprovalRequestedBody(r), "Approval needed: bash · run it");
}

}  // namespace
}  // namespace oru::ui::tui
