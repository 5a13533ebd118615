/*
 * Checks the jobs widget as rows of plain text. Procs builds the process list, RenderJobsWidget
 * draws it with one shared dark style set, and Plain strips the escapes and splits the result into
 * rows. A fixed kNow makes the run times repeatable.
 */
#include "ui/tui/view_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/screen_document.h"

namespace oru::ui::tui {
namespace {

using testing::kNow;

const UiStyles& Styles() {
  static UiStyleCache cache;
  return cache.Get("dark", true);
}

// job0 has no command, so its row must end after the time, while the others add theirs. A start 61
// seconds before kNow reads 00:01:01.
std::vector<standard::ProcessState> Procs(int n) {
  std::vector<standard::ProcessState> out;
  for (int i = 0; i < n; ++i) {
    standard::ProcessState p;
    p.id = "job" + std::to_string(i);
    p.status = standard::ProcessStatus("running");
    p.command = i == 0 ? "" : "make test";
    p.started_at = kNow - std::chrono::seconds(61);
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> Plain(const std::string& s) {
  return RenderedLines(platform::termui::StripEscapes(s));
}

TEST(JobsWidget, RowsMoreAndHint) {
  JobsView j;
  EXPECT_EQ(RenderJobsWidget({}, j, 80, Styles(), kNow), "");
  auto rows = Plain(RenderJobsWidget(Procs(5), j, 80, Styles(), kNow));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "    ◌ job0 · running · 00:01:01");
  EXPECT_EQ(rows[1], "    ◌ job1 · running · 00:01:01 · make test");
  EXPECT_EQ(rows[3], "… 2 more");
  j.focused = true;
  j.spinner_frame = "⢄";
  j.notice = "Stopped background job job1";
  rows = Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow));
  EXPECT_EQ(rows[0], "  ▸ ⢄ job0 · running · 00:01:01");
  EXPECT_EQ(rows[1], "Stopped background job job1");
  EXPECT_EQ(rows[2], "↑/↓ select · enter output · k stop · esc close");
  // At width 10 the hint is cut to 8 cells, but the job row still measures 14.
  rows = Plain(RenderJobsWidget(Procs(1), j, 10, Styles(), kNow));
  EXPECT_EQ(platform::termui::StringWidth(rows[0]), 14);
  EXPECT_EQ(rows[2], "↑/↓ sel…");
}

TEST(JobsWidget, OutputBlock) {
  JobsView j;
  j.expanded = true;
  j.detail_id = "job0";
  // Thirty lines against a block of twelve: 30 - 12 + 1 = 19 is the first one shown, and 1 job
  // row, 1 heading and 12 lines make 14.
  for (int i = 1; i <= 30; ++i) j.detail_output += "line " + std::to_string(i) + "\n";
  auto rows = Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow));
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[1], "      … last 12 lines · BashOutput({job_id: \"job0\"}) for the rest");
  EXPECT_EQ(rows[2], "      line 19");
  EXPECT_EQ(rows[13], "      line 30");
  j.detail_output = "\n\n";
  EXPECT_EQ(Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow))[1], "      no output yet");
  j.detail_loading = true;
  EXPECT_EQ(Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow))[1], "      reading output…");
  j.detail_err = "boom";
  // The error belongs to another job, so the loading text stays; once the ids match, the error
  // wins over loading.
  j.detail_err_id = "other";
  EXPECT_EQ(Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow))[1], "      reading output…");
  j.detail_err_id = "job0";
  EXPECT_EQ(Plain(RenderJobsWidget(Procs(1), j, 80, Styles(), kNow))[1], "  × boom");
}

}  // namespace
}  // namespace oru::ui::tui
