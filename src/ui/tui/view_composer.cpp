/*
 * Turns the input model into the composer's text in one pass from top to bottom. RenderComposer
 * first brings the cursor, an active selection and the scroll offset into range and writes them
 * back to the model, since the layout and the row loop index by them. The window chosen next
 * decides the drawn rows, both rules and the geometry, so these agree with one another. The
 * helpers for cursor, rules and path line keep no state.
 */
#include "ui/tui/view_composer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "foundation/orupath/orupath.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/footer.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/screen_view.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {

termui::Style CursorStyle() {
  termui::Style s;
  s.fg = termui::Color::Rgb(0, 0, 0);
  s.bg = termui::Color::Rgb(0xff, 0xff, 0xff);
  return s;
}

std::string Rule(int width) {
  std::string r;
  for (int i = 0; i < width; ++i) r += "─";
  return r;
}

}  // namespace

// col is a byte offset. The hardware marker goes in without replacing text; otherwise the
// character at col is restyled, or a blank is added at the end of the text. That blank stays while
// blinked off, so the row keeps its width.
std::string RenderComposerCursor(std::string_view text, size_t col, bool hardware, bool blink_off) {
  col = std::min(col, text.size());
  std::string head(text.substr(0, col));
  if (hardware) return head + std::string(kCursorMarker) + std::string(text.substr(col));
  if (col == text.size()) return head + (blink_off ? " " : termui::Styled(CursorStyle(), " "));
  if (blink_off) return std::string(text);
  // The cursor covers a whole UTF-8 character: in "aé" with col 1, w is 2 and both bytes of "é"
  // are styled together. Splitting them would break the character.
  size_t w = 1;
  base::DecodeRune(text, col, &w);
  w = std::max<size_t>(w, 1);
  return head + termui::Styled(CursorStyle(), text.substr(col, w)) + std::string(text.substr(col + w));
}

std::string ComposerScrollBorder(std::string_view arrow, int count, int width) {
  std::string notice = fmt::format(" {} {} lines ", arrow, count);
  int nw = termui::StringWidth(notice);
  if (nw >= width) return Truncate(notice, width);
  // An odd leftover cell goes to the right: at width 30 the 11 cells of " ↑ 5 lines " leave 19, so
  // 9 on the left and 10 on the right.
  int left = (width - nw) / 2;
  return Rule(left) + notice + Rule(width - left - nw);
}

std::pair<std::string, std::string> StatusPathLine(std::string_view dir, std::string_view branch,
                                                   int width) {
  std::string path = foundation::orupath::ShortenPath(dir);
  if (branch.empty()) return {Truncate(path, width), ""};
  std::string part = " (" + std::string(branch) + ")";
  // The branch part stays whole and the path gives way, down to one cell.
  return {Truncate(path, std::max(1, width - termui::StringWidth(part))), part};
}

std::string RenderComposer(ComposerModel& c, const ComposerView& v, int width, const UiStyles& st,
                           ComposerGeometry* geometry) {
  size_t len = c.input.size();
  c.cursor_pos = std::min(c.cursor_pos, len);
  if (c.sel_active) {
    c.sel_anchor = std::min(c.sel_anchor, len);
    c.sel_focus = std::min(c.sel_focus, len);
  }
  // Wrapping one cell short of width leaves room for the blank that the cursor adds after a full
  // row.
  ComposerLayout layout = LayoutComposer(c.input, c.cursor_pos, std::max(1, width - 1));
  int n = static_cast<int>(layout.rows.size());
  // The stored offset is limited first, then moved just far enough to show the cursor: with 25
  // rows, offset 0 and the cursor on row 24, it becomes 24 - 19 = 5.
  int offset = std::clamp(c.scroll_offset, 0, std::max(0, n - kComposerWindow));
  if (layout.cursor_row < offset) offset = layout.cursor_row;
  if (layout.cursor_row >= offset + kComposerWindow) offset = layout.cursor_row - (kComposerWindow - 1);
  c.scroll_offset = offset;
  int end = std::min(offset + kComposerWindow, n);

  std::string out;
  int chip_rows = 0;
  if (v.attachments.find_first_not_of(" \t\r\n") != std::string::npos) {
    out += v.attachments + "\n";
    chip_rows = static_cast<int>(RenderedLines(v.attachments).size());
  }
  if (geometry) {
    geometry->layout.assign(layout.rows.begin() + offset, layout.rows.begin() + end);
    geometry->line_count = n;
    geometry->visible_start = offset;
    geometry->input_offset = chip_rows + 1;
  }
  out += termui::Styled(st.border, offset == 0 ? Rule(width) : ComposerScrollBorder("↑", offset, width)) + "\n";
  bool sel = c.sel_active && c.sel_anchor != c.sel_focus;
  size_t s = std::min(c.sel_anchor, c.sel_focus), e = std::max(c.sel_anchor, c.sel_focus);
  for (int i = offset; i < end; ++i) {
    const auto& line = layout.rows[static_cast<size_t>(i)];
    std::string text = line.text;
    if (sel) {
      // The selection is cut to this row's bytes. A row outside it gives a >= b and is left alone,
      // which also keeps substr from starting past the end of the text.
      size_t a = s > line.start ? s - line.start : 0;
      size_t b = e > line.start ? std::min(e - line.start, text.size()) : 0;
      if (a < b) {
        text = text.substr(0, a) + "\x1b[7m" + text.substr(a, b - a) + "\x1b[0m" + text.substr(b);
      }
    } else if (v.focused && !v.transcript_focus && i == layout.cursor_row) {
      text = RenderComposerCursor(text, layout.cursor_col, v.hardware_cursor, c.cursor.IsBlinked());
    }
    out += text + "\n";
  }
  int hidden = n - (offset + (end - offset));
  out += termui::Styled(st.border, hidden < 1 ? Rule(width) : ComposerScrollBorder("↓", hidden, width)) + "\n";
  std::string path_line;
  // One row serves three uses: a toast wins over the transcript hint, and the hint over the path.
  if (!v.toast.empty()) {
    path_line = termui::Styled(st.accent, Truncate(v.toast, width));
  } else if (v.transcript_focus) {
    path_line = termui::Styled(
        st.accent, Truncate("transcript focus · ↑↓/jk move · space expand · c copy · esc back", width));
  } else {
    // The code graph's width and one separating blank are set aside before the path is shortened.
    int pw = v.code_graph.empty() ? width : std::max(1, width - termui::StringWidth(v.code_graph) - 1);
    auto [path, branch] = StatusPathLine(v.working_directory, v.git_branch, pw);
    path_line = termui::Styled(st.muted, path) + termui::Styled(FooterStyles(st.colors)[0], branch);
    if (!v.code_graph.empty()) path_line += " " + v.code_graph;
  }
  out += path_line + "\n";
  out += v.footer + "\n";
  return out;
}

}  // namespace oru::ui::tui
