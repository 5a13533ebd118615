/*
 * Draws the live jobs as a short list, with the selected job's output opened beneath its row and a
 * key hint while the list has focus. RenderJobsWidget picks the rows and decides whether the
 * loaded detail belongs to the selected job; JobRow and OutputBlock only format what they are
 * handed. With no live jobs the result is empty, so the widget takes up no rows.
 */
#include "ui/tui/view_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/adapter.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {

constexpr int kMaxRows = 3;
constexpr size_t kMaxOutputLines = 12;

std::string JobRow(bool selected, int width, const standard::ProcessState& p, const JobsView& j,
                   const UiStyles& st, standard::Time now) {
  std::string marker = "  ";
  if (selected && j.focused) {
    termui::Style m = Fg(st.colors.accent);
    m.attrs = termui::kBold;
    marker = termui::Styled(m, "▸ ");
  }
  std::string frame = "◌ ";
  // A frame without visible width is padded to one cell, so the text after it doesn't shift.
  if (!j.spinner_frame.empty()) {
    frame = j.spinner_frame;
    if (termui::StringWidth(frame) < 1) frame += " ";
    frame += " ";
  }
  std::string text = fmt::format("{} · {} · {}", termui::StripEscapes(p.id), p.status.String(),
                                 FormatElapsed(now - p.started_at));
  // Escapes are removed before trimming, so that blanks enclosed by them are trimmed too.
  std::string cmd(base::ascii::TrimSpace(termui::StripEscapes(p.command)));
  if (!cmd.empty()) text += " · " + cmd;
  int room = std::max(8, width - 2 - termui::StringWidth(marker) - termui::StringWidth(frame));
  // OneLine gets a limit far beyond any row, so in practice it only folds line breaks and blanks,
  // keeping a multi-line command on one row; Truncate then cuts to room.
  return "  " + marker + frame + termui::Styled(st.muted, Truncate(OneLine(text, 1 << 20), room));
}

// An error for this job comes before any output. The output itself is not checked against id here:
// the caller has to make sure that detail_id matches.
std::string OutputBlock(const std::string& id, const JobsView& j, int width, const UiStyles& st) {
  if (j.detail_err && j.detail_err_id == id) {
    return termui::Styled(Fg(st.colors.error),
                          "  × " + Truncate(termui::StripEscapes(*j.detail_err), std::max(8, width - 4))) +
           "\n";
  }
  if (!j.detail_id || j.detail_loading) return "      " + termui::Styled(st.muted, "reading output…") + "\n";
  // Trailing line breaks go first, so output made only of them counts as none and blank rows at
  // the end don't use up the line limit.
  std::string out = termui::StripEscapes(j.detail_output);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return "      " + termui::Styled(st.muted, "no output yet") + "\n";
  std::vector<std::string> lines = RenderedLines(out);
  std::string text;
  // Of 20 lines the first 8 are dropped and the last 12 kept, under a note that comes on top of
  // the limit.
  if (lines.size() > kMaxOutputLines) {
    text += "      " + termui::Styled(st.muted, fmt::format("… last {} lines · BashOutput({{job_id: {}}}) for the rest",
                                                             kMaxOutputLines, base::Quote(id))) +
            "\n";
    lines.erase(lines.begin(), lines.end() - static_cast<long>(kMaxOutputLines));
  }
  for (const auto& l : lines) text += "      " + termui::Styled(st.muted, Truncate(l, std::max(8, width - 6))) + "\n";
  return text;
}

}  // namespace

std::string RenderJobsWidget(const std::vector<standard::ProcessState>& live, const JobsView& j,
                             int width, const UiStyles& st, standard::Time now) {
  if (live.empty()) return "";
  int count = static_cast<int>(live.size());
  // The index may point past a list that has shrunk: 5 with two jobs becomes 1. The early return
  // for an empty list is needed here, as clamp must not get an upper bound of -1.
  int sel = std::clamp(j.selected_idx, 0, count - 1);
  std::string out;
  for (int i = 0; i < std::min(count, kMaxRows); ++i) {
    const auto& p = live[static_cast<size_t>(i)];
    out += JobRow(i == sel, width, p, j, st, now) + "\n";
    // Comparing ids keeps output or an error fetched for one job from appearing under another
    // after the selection moves.
    bool open = (j.detail_err && j.detail_err_id == p.id) || (j.detail_id && *j.detail_id == p.id);
    if (i == sel && j.expanded && open) out += OutputBlock(p.id, j, width, st);
  }
  if (count > kMaxRows) out += termui::Styled(st.muted, fmt::format("… {} more", count - kMaxRows)) + "\n";
  if (j.focused) {
    int hw = std::max(8, width - 4);
    if (!j.notice.empty()) out += termui::Styled(st.muted, Truncate(j.notice, hw)) + "\n";
    out += termui::Styled(st.muted, Truncate("↑/↓ select · enter output · k stop · esc close", hw)) + "\n";
  }
  return out;
}

}  // namespace oru::ui::tui
