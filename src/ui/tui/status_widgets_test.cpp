/*
 * Checks the running-status line, its rate colours, the status stack with its widget rows, and the
 * choice and order of live processes. Text is compared after escapes are stripped, so layout is
 * tested apart from colour, which has its own test on the style's foreground value. Times are set
 * relative to a fixed kNow, which keeps elapsed times and start order repeatable.
 */
#include "ui/tui/status_widgets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "ui/tui/internal/test_screen.h"

namespace oru::ui::tui {
namespace {

using testing::kNow;
namespace termui = platform::termui;

std::string Plain(const std::string& s) { return termui::StripEscapes(s); }

const UiStyles& Styles() {
  // Static, so that the styles handed out by reference outlive this call.
  static UiStyleCache cache;
  return cache.Get("dark", true);
}

TEST(RunningStatus, Line) {
  StatusModel s;
  // A default model has no start time and no rate. The ten spaces expected are three for the blank
  // spinner frame and seven for the fixed gap.
  std::string line = Plain(RenderRunningStatus(s, "", "", kNow, 60, Styles()));
  EXPECT_THAT(line, ::testing::StartsWith(" progress" + std::string(10, ' ') + "time in 00:00:00"));
  EXPECT_THAT(line, ::testing::EndsWith("tps: --tok/s\n"));
  s.turn_started_at = kNow - std::chrono::seconds(65);
  s.tokens_per_second = 25;
  s.finalizing = true;
  line = Plain(RenderRunningStatus(s, "⢄", "", kNow, 60, Styles()));
  EXPECT_THAT(line, ::testing::StartsWith(" finalizing⢄  " + std::string(7, ' ') + "time in 00:01:05"));
  EXPECT_THAT(line, ::testing::EndsWith("25.0tok/s\n"));
  // The model is still finalizing with a rate set, yet only the notice may appear.
  EXPECT_EQ(Plain(RenderRunningStatus(s, "", "retrying 2/5 · 3s", kNow, 60, Styles())),
            "retrying 2/5 · 3s\n");
}

TEST(RunningStatus, TpsColours) {
  auto hex = [](double tps) {
    auto c = TpsStyle(tps).fg.value;
    return fmt::format("#{:06X}", c);
  };
  // The values include both ends, the middle and a point in each half. At 75 the result is (134,
  // 188, 51), or 86BC33; 250 is clamped to the colour for 100.
  EXPECT_EQ(hex(0), "#EF4444");
  EXPECT_EQ(hex(25), "#EC7B26");
  EXPECT_EQ(hex(50), "#EAB308");
  EXPECT_EQ(hex(75), "#86BC33");
  EXPECT_EQ(hex(250), "#22C55E");
}

TEST(StatusStack, GoalTaskTodosAndWidgetRows) {
  AdapterModel m;
  standard::Goal g;
  g.phase = standard::GoalPhase("active");
  g.rounds_started = 2;
  g.max_goal_rounds = 5;
  g.objective = "ship it";
  // Only "a" is unresolved, which gives "drift 1".
  g.drift = {{.path = "a"}, {.path = "b", .resolved = "amended"}};
  m.projection.goal = g;
  standard::TaskState t;
  t.status = standard::TaskStatus("running");
  t.revision = 4;
  // One skipped and one completed step make 2/3.
  t.plan.steps = {{"1", "a", standard::TaskStepStatus("skipped")},
                  {"2", "b", standard::TaskStepStatus("completed")},
                  {"3", "c", standard::TaskStepStatus("active")}};
  m.projection.task = t;
  // One of five completed fills (5 + 2) / 5 = 1 cell; of the four in progress, two are named and
  // two counted.
  for (auto [text, status] : {std::pair{"one", "completed"}, {"two", "in_progress"},
                              {"three", "in_progress"}, {"four", "in_progress"},
                              {"five", "in_progress"}}) {
    m.projection.todos.push_back({.content = text, .status = standard::TodoStatus(status)});
  }
  StatusRows rows;
  std::string stack = Plain(RenderTaskAndProcessStatus(m, 120, Styles(), "", "job 1\njob 2\n", &rows));
  EXPECT_EQ(stack,
            "goal: active · rounds 2/5 · drift 1 · ship it\n"
            "task: running · 2/3 steps · rev 4\n"
            "tasks 1/5 █░░░░ · ▸ two · ▸ three · +2\n"
            "job 1\njob 2\n");
  // The empty subagents widget takes no rows, so the jobs start at the same offset, below the
  // goal, task and to-do lines.
  EXPECT_EQ(rows.subagents_offset, 3);
  EXPECT_EQ(rows.subagents_rows, 0);
  EXPECT_EQ(rows.jobs_offset, 3);
  EXPECT_EQ(rows.jobs_rows, 2);
  EXPECT_EQ(TodoProgressBar(3, 5), "███░░");
  EXPECT_EQ(TodoProgressBar(1, 3), "██░░░");
  EXPECT_EQ(TodoProgressBar(0, 5), "░░░░░");
}

TEST(LiveProcesses, OrderAndStatuses) {
  standard::RuntimeProjection p;
  auto add = [&](std::string id, std::string status, int start) {
    standard::ProcessState s;
    s.id = id;
    s.status = standard::ProcessStatus(status);
    s.started_at = kNow + std::chrono::seconds(start);
    p.processes[id] = s;
  };
  // "b" and "a" start together, so the id decides between them. "c" shares the earliest start but
  // has exited and must be missing.
  add("b", "running", 1);
  add("a", "running", 1);
  add("c", "exited", 0);
  add("d", "queued", 0);
  auto live = LiveProcesses(p);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].id, "d");
  EXPECT_EQ(live[1].id, "a");
  EXPECT_EQ(live[2].id, "b");
}

}  // namespace
}  // namespace oru::ui::tui
