/*
 * Checks the text of the task modal and the artifact body against exact lines. Most tests build a
 * projection or model by hand, render it at a fixed width and time, and compare the result with
 * its escapes stripped. The job tests pass the projection through LiveProcesses, as the modal
 * does, so they also depend on the order that function gives.
 */
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/jobs.h"
#include "ui/tui/status_widgets.h"

namespace oru::ui::tui {
namespace {

using testing::kNow;
namespace termui = platform::termui;

const UiStyles& Styles() {
  static UiStyleCache cache;
  return cache.Get("dark", true);
}

// Job i started 65 + i seconds ago, so each has its own elapsed time: job0 shows 00:01:05 and
// job10 00:01:15. The oldest is listed first.
standard::RuntimeProjection WithJobs(int n, std::string command = "sleep 100") {
  standard::RuntimeProjection p;
  for (int i = 0; i < n; ++i) {
    standard::ProcessState s;
    s.id = "job" + std::to_string(i);
    s.status = standard::ProcessStatus("running");
    s.pid = 10 + i;
    s.command = command;
    s.started_at = kNow - std::chrono::seconds(65 + i);
    p.processes[s.id] = s;
  }
  return p;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  // Needs a name of its own: Split returns views into it, and a temporary would be gone before the
  // loop ends.
  const std::string plain = termui::StripEscapes(text);
  for (auto l : base::ascii::Split(plain, '\n')) out.emplace_back(l);
  return out;
}

TEST(TaskModalView, JobListCapsAndMarksTheClampedSelection) {
  JobsModel j;
  j.selected_idx = 40;
  auto parts = TaskModalParts(WithJobs(11), j, 60, Styles(), kNow);
  auto lines = Lines(parts.jobs);
  // Heading, nine rows, the "more" line and a blank one make twelve; the assert guards the
  // indexing below.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Background Jobs:");
  // Two blanks of indent and two in place of the marker.
  EXPECT_EQ(lines[1], "    job10 · running · pid 20 · 00:01:15 · sleep 100");
  EXPECT_EQ(lines[9], "    job2 · running · pid 12 · 00:01:07 · sleep 100");
  EXPECT_EQ(lines[10], "  … 2 more");
  // The selection is clamped to the whole list, whose last job is not among the nine shown.
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(lines[static_cast<size_t>(i)].starts_with("  ▸"));

  // Clamped from 5 to 2, the last of three rows, which is job0.
  j.selected_idx = 5;
  lines = Lines(RenderBackgroundJobs(LiveProcesses(WithJobs(3)), j, 60, Styles(), kNow));
  EXPECT_EQ(lines[1], "    job2 · running · pid 12 · 00:01:07 · sleep 100");
  EXPECT_TRUE(lines[3].starts_with("  ▸ job0")) << lines[3];
}

TEST(TaskModalView, CommandCutByWidth) {
  JobsModel j;
  auto p = WithJobs(1, std::string(60, 'x'));
  // 50 - 40 = 10 is raised to the floor of 20, while 75 - 40 = 35 is used as it is.
  for (auto [width, cells] : {std::pair{50, 20}, std::pair{75, 35}}) {
    auto lines = Lines(TaskModalParts(p, j, width, Styles(), kNow).jobs);
    const std::string& row = lines[1];
    // The separator is 4 bytes long, since the middle dot takes two in UTF-8.
    auto cmd = row.substr(row.rfind(" · ") + 4);
    EXPECT_EQ(termui::StringWidth(cmd), cells) << width;
    EXPECT_TRUE(cmd.ends_with("…"));
  }
}

TEST(TaskModalView, DetailShowsTheLastTwelveLines) {
  JobsModel j;
  std::string out;
  // No newline after out20, so there are exactly 20 pieces and the first one kept is out9.
  for (int i = 1; i <= 20; ++i) out += "out" + std::to_string(i) + (i < 20 ? "\n" : "");
  j.detail = JobDetail{.id = "job0", .status = "running", .pid = 10, .command = "make",
                       .cwd = "/w", .exit_code = 2, .output = out};
  auto lines = Lines(RenderJobDetail(LiveProcesses(WithJobs(1)), j, 60, Styles(), kNow));
  EXPECT_EQ(lines[0], "Job job0");
  // The clock time depends on the local zone, so only the text around it is checked. The detail
  // has no start of its own; the 65 seconds come from the live row.
  EXPECT_TRUE(lines[1].starts_with("  Status: running · pid 10 · started ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" · elapsed 00:01:05")) << lines[1];
  EXPECT_EQ(lines[2], "  Exit code: 2");
  EXPECT_EQ(lines[3], "  Command: make");
  EXPECT_EQ(lines[4], "  Cwd: /w");
  EXPECT_EQ(lines[5], "  … last 12 lines");
  EXPECT_EQ(lines[6], "  out9");
  EXPECT_EQ(lines[17], "  out20");
  EXPECT_EQ(lines[18], "");
}

TEST(TaskModalView, FailedLoadShownOnlyWhileTheJobLives) {
  JobsModel j;
  j.detail_err = base::Error::New("gone");
  j.detail_err_id = "job0";
  EXPECT_EQ(termui::StripEscapes(RenderJobDetail(LiveProcesses(WithJobs(1)), j, 60, Styles(), kNow)),
            "× gone\n\n");
  // The same error with no live job gives no text.
  EXPECT_EQ(RenderJobDetail({}, j, 60, Styles(), kNow), "");
}

TEST(TaskModalView, TaskText) {
  standard::RuntimeProjection p;
  standard::TaskState t;
  t.status = standard::TaskStatus("waiting_user");
  t.revision = 3;
  // Steps without a goal are enough to count as a task, and the goal line is left out.
  t.plan.steps = {{"s1", "read", standard::kStepCompleted}, {"s2", "write", standard::kStepPending}};
  t.progress.problems = {"flaky test"};
  // This one result opens the evidence block, although no tool activity is set.
  t.evidence.validation_results = {{.command = "make test", .status = standard::kValidationPassed,
                                    .summary = "ok"}};
  p.task = t;
  EXPECT_EQ(termui::StripEscapes(TaskModalParts(p, {}, 60, Styles(), kNow).task),
            "Status: waiting_user · Revision: 3\n\n"
            "Plan Steps:\n  [✓] s1: read\n  [•] s2: write\n\n"
            "Problems / Blockers:\n  × flaky test\n\n"
            "Execution Evidence:\n"
            "  Effects: 0 · Validations: 1 · Errors: 0 · Changed files: 0\n"
            "  ✓ [make test] ok (passed)\n\n");
}

TEST(ArtifactView, TextAndDiff) {
  ArtifactModel a;
  a.data = "10%\r50%\r100%\nnext\n";
  EXPECT_EQ(termui::StripEscapes(ArtifactBody(a, 40, Styles())), "100%\nnext\n");
  a.data = std::string(50, 'y');
  EXPECT_EQ(termui::StringWidth(ArtifactBody(a, 10, Styles())), 10);
  a.data = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n";
  const std::string diff = termui::StripEscapes(ArtifactBody(a, 60, Styles()));
  EXPECT_NE(diff.find("new"), std::string::npos);
  // The file header is gone because the diff was parsed and redrawn.
  EXPECT_EQ(diff.find("+++ b/f.txt"), std::string::npos) << "drawn, not shown raw:\n" << diff;
  // The data is still set, yet loading takes precedence over it.
  a.loading = true;
  EXPECT_EQ(ArtifactBody(a, 60, Styles()), "Loading slice from QueryService…");
}

}  // namespace
}  // namespace oru::ui::tui
