/*
 * Turns the adapter's state into styled terminal text: a line for the running turn, and a stack of
 * goal, task, to-do and widget lines. The stack is built top to bottom while its rendered rows are
 * counted, so the offsets reported for the widgets follow from the lines above them. Goal, task
 * and to-do text is stripped of escapes, then cut to the width, then coloured. Nothing is kept
 * between calls, and the current time is passed in.
 */
#include "ui/tui/status_widgets.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

// Two linear blends meet at (234, 179, 8) for 50 tokens per second. A rate of 25 gives t = 0.5 and
// (236, 123, 38) once the casts drop the fractions. The clamp holds rates from 100 up at the final
// green and keeps the channels within a byte.
termui::Style TpsStyle(double tps) {
  double t = std::clamp(tps / 50, 0.0, 2.0);
  double r, g, b;
  if (t <= 1) {
    r = 239 - 5 * t, g = 68 + 111 * t, b = 68 - 60 * t;
  } else {
    double u = t - 1;
    r = 234 - 200 * u, g = 179 + 18 * u, b = 8 + 86 * u;
  }
  return Fg({static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
}

std::string RenderRunningStatus(const StatusModel& s, std::string_view spinner_frame,
                                std::string_view retry_notice, standard::Time now, int width,
                                const UiStyles& st) {
  // A retry notice replaces the whole line, so elapsed time and rate are not worked out. Without a
  // spinner frame the separating space goes too.
  if (!retry_notice.empty()) {
    std::string text = spinner_frame.empty() ? std::string(retry_notice)
                                             : std::string(spinner_frame) + " " + std::string(retry_notice);
    return termui::Styled(st.muted, Truncate(text, width)) + "\n";
  }
  // A zero start time means no turn has started, and the line then shows no elapsed time instead
  // of the distance from the zero time.
  base::Duration elapsed{0};
  if (!base::IsZeroTime(s.turn_started_at)) elapsed = now - s.turn_started_at;
  std::string frame(spinner_frame);
  // Padding goes by display columns, not bytes: "⢄" takes three bytes but one column, so it gets
  // two spaces. The max keeps a frame wider than three columns from turning into a huge size_t.
  int fw = termui::StringWidth(frame);
  frame += std::string(static_cast<size_t>(std::max(3 - fw, 0)), ' ');
  std::string left = termui::Styled(st.muted, s.finalizing ? " finalizing" : " progress") + frame +
                     std::string(7, ' ') +
                     termui::Styled(st.muted, "time in " + FormatElapsed(elapsed));
  std::string rate = s.tokens_per_second > 0 ? fmt::format("{:.1f}tok/s", s.tokens_per_second)
                                             : std::string("--tok/s");
  std::string right = termui::Styled(st.muted, "tps: ") + termui::Styled(TpsStyle(s.tokens_per_second), rate);
  return FitSides(left, right, width) + "\n";
}

// Blank text takes no rows; other text is measured with RenderedLines, as the stack's own count
// is.
int WidgetRows(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
  return static_cast<int>(RenderedLines(text).size());
}

std::string TodoProgressBar(int done, int total) {
  // At least 1, so an empty list does not divide by zero. Adding n / 2 rounds to the nearest cell:
  // 1 of 3 gives (5 + 1) / 3 = 2, while 1 of 11 gives 10 / 11 = 0.
  int n = std::max(total, 1);
  int filled = std::clamp((done * 5 + n / 2) / n, 0, 5);
  std::string out;
  for (int i = 0; i < 5; ++i) out += i < filled ? "█" : "░";
  return out;
}

std::string RenderTodoLine(const AdapterModel& m, int width, const UiStyles& st) {
  const auto& todos = m.projection.todos;
  if (todos.empty()) return "";
  int done = 0, active = 0;
  for (const auto& t : todos) {
    done += t.status.String() == "completed";
    active += t.status.String() == "in_progress";
  }
  int total = static_cast<int>(todos.size());
  std::vector<std::string> parts{
      fmt::format("tasks {}/{} {}", done, total, TodoProgressBar(done, total))};
  int shown = 0;
  for (const auto& t : todos) {
    if (t.status.String() != "in_progress") continue;
    // Two active tasks are named and the rest become a number, which is why active was counted in
    // full beforehand: four active tasks end in "+2".
    if (shown == 2) {
      parts.push_back(fmt::format("+{}", active - 2));
      break;
    }
    parts.push_back("▸ " + termui::StripEscapes(t.content));
    ++shown;
  }
  return termui::Styled(st.muted, Truncate(fmt::format("{}", fmt::join(parts, " · ")), width)) + "\n";
}

std::vector<standard::ProcessState> LiveProcesses(const standard::RuntimeProjection& p) {
  std::vector<standard::ProcessState> out;
  for (const auto& [id, st] : p.processes) {
    const auto& s = st.status.String();
    if (s == "queued" || s == "starting" || s == "running" || s == "terminating") out.push_back(st);
  }
  // Equal start times fall back to the id, because std::sort does not keep the input order of
  // ties.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
  });
  return out;
}

std::string RenderTaskAndProcessStatus(const AdapterModel& m, int width, const UiStyles& st,
                                       std::string_view subagents_widget,
                                       std::string_view jobs_widget, StatusRows* rows) {
  std::string out;
  int count = 0;
  // An empty piece adds neither text nor rows. Lines from muted have no newline of their own, so
  // it is added here and the next piece starts on a fresh row.
  auto append = [&](std::string_view piece) {
    if (piece.empty()) return;
    out += piece;
    if (!piece.ends_with("\n")) out += "\n";
    count += static_cast<int>(RenderedLines(piece).size());
  };
  auto muted = [&](const std::string& text) {
    return termui::Styled(st.muted, Truncate(termui::StripEscapes(text), width));
  };
  if (const auto& g = m.projection.goal) {
    std::string line = fmt::format("goal: {} · rounds {}/{}", g->phase.String(), g->rounds_started,
                                   g->max_goal_rounds);
    // Drift counts as open while its resolved text is empty.
    int open = 0;
    for (const auto& d : g->drift) open += d.resolved.empty();
    if (open >= 1) line += fmt::format(" · drift {}", open);
    if (!g->objective.empty()) line += " · " + g->objective;
    append(muted(line));
  }
  // A task with neither a goal nor steps gets no line.
  if (const auto& t = m.projection.task; t && (!t->goal.empty() || !t->plan.steps.empty())) {
    int done = 0;
    for (const auto& s : t->plan.steps) {
      // Skipped steps count as done, so a plan can reach its full total without completing every
      // step.
      done += s.status.String() == "completed" || s.status.String() == "skipped";
    }
    std::string line = fmt::format("task: {} · {}/{} steps · rev {}", t->status.String(), done,
                                   t->plan.steps.size(), t->revision);
    if (!t->progress.current.empty()) line += " · " + t->progress.current;
    append(muted(line));
  }
  append(RenderTodoLine(m, width, st));
  // Each offset must be read before its widget is appended, since append moves count on. With
  // three lines above and no subagents, both offsets are 3.
  StatusRows r;
  r.subagents_offset = count;
  r.subagents_rows = WidgetRows(subagents_widget);
  append(subagents_widget);
  r.jobs_offset = count;
  r.jobs_rows = WidgetRows(jobs_widget);
  append(jobs_widget);
  if (rows) *rows = r;
  return out;
}

}  // namespace oru::ui::tui
