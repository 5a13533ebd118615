#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
namespace tu = platform::termui;

TEST(NotificationsTest, OnlyInTheBackgroundAndNeverRaw) {
  ModelFixture f;
  std::string body = "rm x\x1b]0;pwned\x07;";
  EXPECT_EQ(f.m->NotificationBytes("Oru", body), "");  // focused window
  EXPECT_EQ(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  f.Feed(tu::BlurMsg{});
  EXPECT_EQ(f.m->NotificationBytes("Oru", body), "\x1b]777;notify;Oru;rm x ]0 pwned  \x07");
  EXPECT_NE(f.m->NotifyTurnFinished("turn_failed", base::ZeroTime()), nullptr);
  // A completed turn with no run status shown was never watched.
  EXPECT_EQ(f.m->NotifyTurnFinished("turn_completed", base::ZeroTime()), nullptr);
  f.m->config.notifications = "bell";
  EXPECT_EQ(f.m->NotificationBytes("Oru", body), "\a");
  f.m->config.notifications = "disabled";
  EXPECT_EQ(f.m->NotificationBytes("Oru", body), "");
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
