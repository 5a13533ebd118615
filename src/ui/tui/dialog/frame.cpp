/*
 * Lays out a dialog's text for a fixed outer width and draws the box round it. ContentWidth takes
 * the border and padding off that width, and the title, help and body lines are cut to what
 * remains, so the pieces fit when Frame wraps them. Without styles the same calls give unboxed
 * text at the full width. Frame also turns the border's colours by border_phase, using a colour
 * ring cached per thread.
 */
#include "ui/tui/dialog/frame.h"

#include <algorithm>

#include "platform/termui/text.h"

namespace oru::ui::tui::dialog {

namespace {

// Static because callers keep a reference to it.
const FrameStyles& Empty() {
  static const FrameStyles empty;
  return empty;
}

}  // namespace

FrameStyles BuiltinFrameStyles(tu::Rgb border, tu::Rgb accent, tu::Rgb muted, tu::Rgb success,
                               tu::Rgb text) {
  FrameStyles s;
  s.view.WithBorder(tu::RoundedBorder()).Padding(0, 1, 0, 1).BorderForeground(tu::ToColor(border));
  s.title = {.fg = tu::ToColor(text), .attrs = tu::kBold};
  s.help = {.fg = tu::ToColor(muted)};
  s.frame = {.fg = tu::ToColor(border)};
  s.success = {.fg = tu::ToColor(success)};
  // Three entries make Frame draw a blended border; with fewer than two it would keep the plain
  // border colour set above.
  s.border_blend = {border, accent, muted};
  return s;
}

int RenderContext::ContentWidth() const {
  const auto& s = styles ? *styles : Empty();
  return std::max(width - (styles ? s.view.FrameWidth() : 0), 0);
}

int RenderContext::ListSize(int height) const {
  // The box's rows count when it is drawn, and two more rows are taken either way. With a gap of 1
  // and a two-row border, a height of 20 leaves 14.
  const int frame = frameless ? 2 : (styles ? styles->view.FrameHeight() : 0) + 2;
  return std::max(height - (2 * std::max(gap, 0) + frame), 0);
}

std::string RenderContext::titleRule(int n) const {
  if (n < 1) return "";
  std::string rule;
  // Both ends of the gradient are needed; with one missing the rule stays uncoloured and takes the
  // style Title puts on the whole line.
  if (!title_grad_from || !title_grad_to) {
    for (int i = 0; i < n; ++i) rule += "╱";
    return rule;
  }
  const tu::Style base = styles ? styles->frame : tu::Style{};
  auto colours = tu::Gradient({*title_grad_from, *title_grad_to}, n);
  for (int i = 0; i < n; ++i) {
    tu::Style s = base;
    s.fg = tu::ToColor(colours[static_cast<size_t>(i)]);
    rule += tu::Styled(s, "╱");
  }
  return rule;
}

std::string RenderContext::Title(std::string_view title) const {
  if (title.empty()) return "";
  const int cw = ContentWidth();
  const int room = cw;
  std::string line = tu::Truncate(title, room, "…");
  // The 1 is the space before the rule. In 10 cells, an eight-cell title leaves one rule cell and
  // a nine-cell title leaves none.
  const int rest = room - tu::StringWidth(line) - 1;
  if (rest > 0) line += " " + titleRule(rest);
  line = tu::Styled(styles ? styles->title : tu::Style{}, line);
  if (tu::StringWidth(line) > cw) line = tu::Truncate(line, cw);
  return line;
}

std::string RenderContext::TitleWithStatus(std::string_view title, std::string_view status) const {
  if (title.empty()) return "";
  const int cw = ContentWidth();
  std::string line = tu::Truncate(title, cw, "…");
  const int rest = cw - tu::StringWidth(line);
  if (!status.empty()) {
    // One cell is held back so that the status never touches the title.
    std::string cut = tu::Truncate(status, std::max(rest - 1, 0), "…");
    if (!cut.empty()) {
      // The padding pushes the status to the right edge: in 10 cells, "Set" leaves 7 and "saved"
      // takes 5, so the pad is 2.
      const int pad = std::max(rest - tu::StringWidth(cut), 1);
      tu::Style st = styles ? styles->success : tu::Style{};
      // The status is styled apart from the title, so it is given the box's background when there
      // is one.
      if (styles && styles->view.CellStyle().bg != tu::Color{}) st.bg = styles->view.CellStyle().bg;
      line += std::string(static_cast<size_t>(pad), ' ') + tu::Styled(st, cut);
    }
  }
  line = tu::Styled(styles ? styles->title : tu::Style{}, line);
  if (tu::StringWidth(line) > cw) line = tu::Truncate(line, cw);
  return line;
}

std::string RenderContext::Help(std::string_view help) const {
  if (help.empty()) return "";
  return tu::Styled(styles ? styles->help : tu::Style{}, tu::Truncate(help, ContentWidth(), "…"));
}

std::string RenderContext::Frame(const std::vector<std::string>& lines) const {
  const int cw = ContentWidth();
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += "\n";
    // An empty line still gets its newline, and so keeps its row.
    if (!lines[i].empty()) body += tu::Truncate(lines[i], cw, "…");
  }
  if (!styles) return body;
  tu::BlockStyle view = styles->view;
  view.Width(std::max(width, 0));
  const auto& blend = styles->border_blend;
  if (blend.size() > 1) {
    // The blend runs round the colour loop; the phase turns where it starts.
    // The ring costs a CIELAB blend per degree; every border tick of an open popup needs it.
    thread_local std::vector<tu::Rgb> ring_of;
    thread_local std::vector<tu::Rgb> ring;
    // Rebuilt when the blend differs from the one the ring was made from, such as after a change
    // of styles.
    if (ring_of != blend) {
      std::vector<tu::Rgb> loop = blend;
      // Ending on the first colour closes the loop, so there is no jump between degree 359 and
      // degree 0.
      loop.push_back(blend.front());
      ring = tu::Gradient(loop, 360);
      ring_of = blend;
    }
    // The remainder of a negative number is negative in C++, so 360 is added and reduced again:
    // -90 becomes 270, a valid index.
    const int phase = ((border_phase % 360) + 360) % 360;
    std::vector<tu::Rgb> stops;
    const int n = static_cast<int>(blend.size());
    // One stop more than there are colours, the last equal to the first, so the border closes on
    // itself. Three colours at phase 30 read degrees 30, 150, 270 and 30.
    for (int k = 0; k <= n; ++k)
      stops.push_back(ring[static_cast<size_t>((phase + k * 360 / n) % 360)]);
    view.BorderGradient(std::move(stops));
  }
  return view.Render(body);
}

}  // namespace oru::ui::tui::dialog
