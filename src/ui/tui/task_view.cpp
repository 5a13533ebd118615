// The task modal's text (task, live jobs, one job's detail) and the session-tree and artifact
// modal bodies.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/adapter.h"
#include "ui/tui/diff/diff.h"
#include "ui/tui/jobs.h"
#include "ui/tui/status_widgets.h"
#include "ui/tui/styles/clean.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

// The transcript view's coloured diff of one file.
std::string RenderTextDiff(std::string_view path, std::string_view before,
                           std::string_view after, int width, const UiStyles& st);

namespace {

namespace termui = platform::termui;

// Rows drawn in the job list; jobs beyond them are only counted in the "more" line.
constexpr size_t kListedJobs = 9;
constexpr size_t kDetailLines = 12;

// Adds the bold bit to a copy, so Bold(Fg(c)) keeps its colour and Bold() alone is plain bold.
termui::Style Bold(termui::Style s = {}) {
  s.attrs |= termui::kBold;
  return s;
}

// Escapes are removed before trimming and cutting, so the width is spent on visible text and the
// cut cannot land inside a sequence.
std::string Clip(std::string_view s, int width) {
  return Truncate(base::ascii::TrimSpace(termui::StripEscapes(s)), width);
}

// Wall clock time in the machine's local zone, so the result differs between machines for the same
// instant.
std::string ClockOf(standard::Time t) {
  // to_time_t takes only system_clock's own duration, hence the cast from standard::Time first.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Needs n >= 1: for n = 0 the upper bound would be -1, below the lower one, which std::clamp does
// not allow. RenderBackgroundJobs returns early on an empty list for this reason too. Example:
// index 40 of 11 jobs becomes 10.
int SelectedOf(const JobsModel& j, size_t n) {
  return std::clamp(j.selected_idx, 0, static_cast<int>(n) - 1);
}

// Builds the text block by block. The status line is there for any task that gets past the first
// check; the other blocks are left out when they have no data, and each ends with a blank line so
// that the next can follow directly.
std::string TaskText(const standard::RuntimeProjection& p, const UiStyles& st) {
  const auto& t = p.task;
  // A task with neither goal nor steps counts as no task, even if it has a status, problems or
  // evidence.
  if (!t || (t->goal.empty() && t->plan.steps.empty())) {
    return termui::Styled(st.muted, "No active task plan for this session.") + "\n" +
           termui::Styled(st.muted,
                          "Tasks are tracked automatically during goal decomposition and "
                          "execution.") +
           "\n\n";
  }
  const ThemeColors& c = st.colors;
  std::string out;
  if (!t->goal.empty()) out += termui::Styled(Bold(), "Goal: ") + t->goal + "\n";
  const std::string& status = t->status.String();
  // The default colour serves the statuses not tested below, such as waiting_user.
  termui::Rgb sc = c.tool_title;
  if (status == "failed") sc = c.error;
  if (status == "running") sc = c.accent;
  if (status == "completed") sc = c.success;
  out += fmt::format("Status: {} · Revision: {}\n", termui::Styled(Bold(Fg(sc)), status),
                     t->revision);
  if (!t->progress.current.empty()) out += "Current Step: " + t->progress.current + "\n";
  out += "\n";
  if (!t->plan.steps.empty()) {
    out += termui::Styled(Bold(), "Plan Steps:") + "\n";
    for (const auto& s : t->plan.steps) {
      const std::string& ss = s.status.String();
      // Pending steps and any status not matched below keep this bullet.
      std::string marker = termui::Styled(st.muted, "[•]");
      if (ss == "completed") marker = termui::Styled(Fg(c.success), "[✓]");
      if (ss == "active") marker = termui::Styled(Fg(c.accent), "[▶]");
      if (ss == "blocked") marker = termui::Styled(Fg(c.error), "[!]");
      if (ss == "skipped") marker = termui::Styled(st.muted, "[-]");
      out += fmt::format("  {} {}: {}\n", marker, s.id, s.description);
    }
    out += "\n";
  }
  if (!t->progress.problems.empty()) {
    out += termui::Styled(Bold(Fg(c.error)), "Problems / Blockers:") + "\n";
    for (const auto& pr : t->progress.problems) out += "  × " + pr + "\n";
    out += "\n";
  }
  const auto& e = t->evidence;
  // One filled field is enough to open the block. With only last_tool_activity set, it shows the
  // summary line with four zeros. Effects and changed files are only counted, while validations
  // and errors are also listed.
  if (!base::IsZeroTime(e.last_tool_activity) || !e.successful_effects.empty() ||
      !e.validation_results.empty() || !e.error_fingerprints.empty() ||
      !e.changed_files.empty()) {
    out += termui::Styled(Bold(), "Execution Evidence:") + "\n";
    out += fmt::format("  Effects: {} · Validations: {} · Errors: {} · Changed files: {}\n",
                       e.successful_effects.size(), e.validation_results.size(),
                       e.error_fingerprints.size(), e.changed_files.size());
    for (const auto& v : e.validation_results) {
      out += fmt::format("  ✓ [{}] {} ({})\n", v.command, v.summary, v.status.String());
    }
    for (const auto& f : e.error_fingerprints) {
      out += fmt::format("  ! [{}] {} (x{})\n", f.error_class, f.summary, f.count);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// A loaded or loading detail comes first and hides a load error; with neither, the result is
// empty. The detail need not belong to a live job, as the live list is only used to fill gaps.
std::string RenderJobDetail(const std::vector<standard::ProcessState>& live, const JobsModel& j,
                            int width, const UiStyles& st, standard::Time now) {
  if (j.detail) {
    const JobDetail& d = *j.detail;
    std::string out = termui::Styled(Bold(), "Job " + termui::StripEscapes(d.id)) + "\n";
    // A detail still loading holds only its id: the live row fills in what it can.
    std::string status = d.status;
    int64_t pid = d.pid;
    std::optional<standard::Time> started;
    // An empty or malformed start leaves this unset, so the live row's start can be used instead.
    if (auto t = base::ParseRFC3339(d.started)) started = *t;
    for (const auto& p : live) {
      if (p.id != d.id) continue;
      // The detail's own values win; the live row replaces only an empty status, a pid of 0 or an
      // unset start.
      if (status.empty()) status = p.status.String();
      if (pid == 0) pid = p.pid;
      if (!started) started = p.started_at;
    }
    out += fmt::format("  Status: {} · pid {} · started {} · elapsed {}\n",
                       status.empty() ? "-" : status, pid, started ? ClockOf(*started) : "-",
                       started ? FormatElapsed(now - *started) : "-");
    // Tests presence, not value, so an exit code of 0 is printed as well.
    if (d.exit_code) out += fmt::format("  Exit code: {}\n", *d.exit_code);
    if (!d.ended.empty()) {
      auto t = base::ParseRFC3339(d.ended);
      // An end time that does not parse is shown as it came, without its escapes.
      out += "  Ended: " + (t ? ClockOf(*t) : termui::StripEscapes(d.ended)) + "\n";
    }
    // The label takes 11 cells, so width - 12 leaves one to spare. The floor of 20 keeps part of
    // the command readable in a narrow modal.
    out += "  Command: " + Clip(d.command, std::max(width - 12, 20)) + "\n";
    if (!d.cwd.empty()) out += "  Cwd: " + Clip(d.cwd, std::max(width - 8, 20)) + "\n";
    if (j.detail_loading) out += termui::Styled(st.muted, "  Reading output…") + "\n";
    if (!d.output.empty()) {
      // The pieces are views into d.output, which j owns and which must stay unchanged until the
      // loop below is done. With 20 pieces the first 8 are erased and the last 12 stay. Output
      // ending in a newline has an empty last piece, which counts as one of the twelve.
      std::vector<std::string_view> lines = base::ascii::Split(d.output, '\n');
      if (lines.size() > kDetailLines) {
        out += termui::Styled(st.muted, fmt::format("  … last {} lines", kDetailLines)) + "\n";
        lines.erase(lines.begin(), lines.end() - static_cast<long>(kDetailLines));
      }
      for (auto l : lines) {
        out += "  " + termui::Styled(Fg(st.colors.muted),
                                     Truncate(termui::StripEscapes(l), std::max(width - 4, 20))) +
               "\n";
      }
    }
    return out + "\n";
  }
  if (j.detail_err) {
    // The error is tied to a job id and shown only while that job is in the live list; once the
    // job is gone, so is the message.
    for (const auto& p : live) {
      if (p.id != j.detail_err_id) continue;
      return termui::Styled(Fg(st.colors.error), "× " + j.detail_err->Message()) + "\n\n";
    }
  }
  return "";
}

std::string RenderBackgroundJobs(const std::vector<standard::ProcessState>& live,
                                 const JobsModel& j, int width, const UiStyles& st,
                                 standard::Time now) {
  std::string out;
  // Without live jobs the notice comes before the detail, and the heading is dropped. The detail
  // is still drawn, so a finished job can stay open.
  if (live.empty()) {
    if (!j.notice.empty()) out += termui::Styled(st.muted, j.notice) + "\n\n";
    return out + RenderJobDetail(live, j, width, st, now);
  }
  out += termui::Styled(Bold(), "Background Jobs:") + "\n";
  // Clamped to the whole list, not to the rows drawn: index 9 or higher marks no visible row.
  const int sel = SelectedOf(j, live.size());
  for (size_t i = 0; i < std::min(live.size(), kListedJobs); ++i) {
    const auto& p = live[i];
    // Both forms are two cells wide, so the columns do not shift when the selection moves.
    std::string marker = static_cast<int>(i) == sel
                             ? termui::Styled(Bold(Fg(st.colors.accent)), "▸ ")
                             : std::string("  ");
    // About 40 cells go to the other columns and the command gets the rest, at least 20: width 75
    // gives 35, width 50 gives 20.
    out += fmt::format("  {}{} · {} · pid {} · {} · {}\n", marker, termui::StripEscapes(p.id),
                       p.status.String(), p.pid, FormatElapsed(now - p.started_at),
                       Clip(p.command, std::max(width - 40, 20)));
  }
  if (live.size() > kListedJobs) {
    out += "  " +
           termui::Styled(st.muted, fmt::format("… {} more", live.size() - kListedJobs)) + "\n";
  }
  out += "\n" + RenderJobDetail(live, j, width, st, now);
  if (!j.notice.empty()) out += "  " + termui::Styled(st.muted, j.notice) + "\n";
  return out;
}

// selected_idx refers to the order LiveProcesses returns, so code that acts on the selected job
// must use the same list.
TaskModalText TaskModalParts(const standard::RuntimeProjection& p, const JobsModel& j, int width,
                             const UiStyles& st, standard::Time now) {
  return {TaskText(p, st), RenderBackgroundJobs(LiveProcesses(p), j, width, st, now)};
}

std::string SessionTreeBody(const SessionTreeModel& t, const standard::BranchID& current,
                            int width) {
  // Loading is tested before the error, so a reload hides the message of an earlier failure.
  if (t.loading) return "Loading from QueryService…";
  if (t.err) return "× " + t.err->Message();
  std::string out = termui::StripEscapes(t.view.session_id.String()) + "\n";
  for (const auto& b : t.view.branches) {
    out += fmt::format("{} {} → {}\n", b.id == current ? "●" : "○", termui::StripEscapes(b.name),
                       termui::StripEscapes(b.head.String()));
  }
  out += "\n";
  for (size_t i = 0; i < t.view.nodes.size(); ++i) {
    const auto& n = t.view.nodes[i];
    // The summary is put on one line and gets half the width, leaving the other half for marker,
    // id and type.
    out += fmt::format("{}{} · {} · {}\n", static_cast<int>(i) == t.selected_idx ? "› " : "  ",
                       termui::StripEscapes(n.id.String()), n.type.String(),
                       OneLine(termui::StripEscapes(n.summary), width / 2));
  }
  return out;
}

// Tries the data as a unified diff first and falls back to plain terminal text, cut line by line
// to the width.
std::string ArtifactBody(const ArtifactModel& a, int width, const UiStyles& st) {
  if (a.loading) return "Loading slice from QueryService…";
  if (a.err) return "× " + a.err->Message();
  if (auto files = diff::ParseUnified(a.data); files && !files->empty()) {
    std::vector<std::string> parts;
    for (const auto& f : *files) {
      // Trailing newlines are taken off each drawn file, so the join below puts exactly one line
      // break between files. Files that draw nothing are dropped.
      std::string d = RenderTextDiff(f.Path, f.Before, f.After, width, st);
      while (d.ends_with('\n')) d.pop_back();
      if (!d.empty()) parts.push_back(std::move(d));
    }
    // If no file drew anything, control falls through and the raw data is shown as text.
    if (!parts.empty()) return fmt::format("{}", fmt::join(parts, "\n"));
  }
  // Runs from the inside out: carriage returns are played out first, so "10%\r50%\r100%" becomes
  // "100%", then cursor control is stripped, and last the 16 ANSI colours are mapped to the
  // artifact palette.
  std::string text = styles::RemapANSI16(
      styles::StripCursorControl(styles::SimulateCarriageReturns(a.data)),
      styles::ArtifactPalette());
  // Keeps the cut below from getting a zero or negative width.
  const int w = std::max(width, 1);
  std::string out;
  bool first = true;
  for (auto piece : base::ascii::Split(text, '\n')) {
    // The break goes before each piece but the first, so the text keeps its own final newline, or
    // the lack of one.
    if (!first) out += "\n";
    first = false;
    out += termui::StringWidth(piece) > w ? termui::Truncate(piece, w, "…")
                                          : std::string(piece);
  }
  return out;
}

}  // namespace oru::ui::tui
