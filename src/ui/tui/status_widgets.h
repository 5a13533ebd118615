// The live lines between the transcript and the composer: the running-status line and the
// status stack (goal, task, to-dos, then the subagents and jobs widgets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/process_state.h"
#include "ui/tui/adapter.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

// Spinner frame, elapsed time and token rate; the retry notice instead while a call is retried.
std::string RenderRunningStatus(const StatusModel& s, std::string_view spinner_frame,
                                std::string_view retry_notice, standard::Time now, int width,
                                const UiStyles& st);

// Rows of the two widgets inside the stack, for mouse clicks on them.
struct StatusRows {
  int subagents_offset = 0, subagents_rows = 0;
  int jobs_offset = 0, jobs_rows = 0;
};
// The stack; the two widgets are drawn by their own renderers and passed in.
std::string RenderTaskAndProcessStatus(const AdapterModel& m, int width, const UiStyles& st,
                                       std::string_view subagents_widget,
                                       std::string_view jobs_widget, StatusRows* rows);
std::string RenderTodoLine(const AdapterModel& m, int width, const UiStyles& st);
// Five cells: done of total rounded to fifths.
std::string TodoProgressBar(int done, int total);
int WidgetRows(std::string_view text);
// Processes still queued, starting, running or terminating, by start time then id.
std::vector<standard::ProcessState> LiveProcesses(const standard::RuntimeProjection& p);
// Red through yellow to green over 0..100 tokens per second.
platform::termui::Style TpsStyle(double tokens_per_second);

}  // namespace oru::ui::tui
