/*
 * Handles mouse and keyboard work on the scrolled transcript: selecting text, moving the scroll
 * bar and focusing single blocks. Press, drag and release share the state in transcript, so a
 * release ends a thumb drag, finishes a selection or counts as a click, depending on what came
 * before. A plain click is handed back as a delayed message, which DelayedClick accepts only if no
 * newer press has come. Selected text is read from the frame lines, while the extent of a block
 * comes from the prefix sums in metrics.
 */
#include "ui/tui/transcript_interaction.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/screen_view.h"

namespace oru::ui::tui {

namespace {

// A row counts as an image if it is exactly the marker or contains the opening of an inline
// picture escape sequence. Such rows have no text to select.
bool ImageRow(std::string_view row) {
  return row == kImageRowMarker || row.find("\x1b]1337;File=inline=1;") != std::string_view::npos ||
         row.find("\x1b_G") != std::string_view::npos;
}

// The end row is included, but end_col is the first column past the selection.
struct Span {
  int start_row, start_col, end_row, end_col;
};

// Puts the two ends in reading order, since a drag may go backwards: anchor (5, 10) and focus (3,
// 2) give 3, 2, 5, 10.
Span Ordered(const TranscriptInteraction& t) {
  bool forward = t.focus_row > t.anchor_row ||
                 (t.focus_row == t.anchor_row && t.focus_col >= t.anchor_col);
  if (forward) return {t.anchor_row, t.anchor_col, t.focus_row, t.focus_col};
  return {t.focus_row, t.focus_col, t.anchor_row, t.anchor_col};
}

bool IsBlank(std::string_view g) { return g == " " || g == "\t"; }

}  // namespace

// Finds the word under a display column by walking graphemes and their widths, so wide characters
// count as two columns. In "ab cd", column 3 gives {3, 5}; so does column 9, because a column past
// the end picks the last grapheme. Trailing blanks are cut first, which makes that grapheme part
// of a word. Empty text gives {0, 0}.
std::pair<int, int> WordSpanAtColumn(std::string_view text, int column) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::vector<std::string_view> chars;
  std::vector<int> starts;
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    size_t j = platform::termui::NextGrapheme(text, i);
    chars.push_back(text.substr(i, j - i));
    starts.push_back(total);
    total += platform::termui::GraphemeWidth(text.substr(i, j - i));
    i = j;
  }
  if (chars.empty()) return {0, 0};
  size_t k = chars.size() - 1;
  for (size_t i = 0; i < chars.size(); ++i) {
    int next = i + 1 < chars.size() ? starts[i + 1] : total;
    if (next > column) {
      k = i;
      break;
    }
  }
  // A blank between words selects just its own cell.
  if (IsBlank(chars[k])) return {starts[k], starts[k] + 1};
  size_t a = k, b = k;
  while (a > 0 && !IsBlank(chars[a - 1])) --a;
  while (b + 1 < chars.size() && !IsBlank(chars[b + 1])) ++b;
  return {starts[a], b + 1 < chars.size() ? starts[b + 1] : total};
}

// Flips one block between open and closed, and refuses blocks with nothing to unfold. Reasoning
// can be toggled only while it is shown with its thinking hidden.
bool ToggleBlockExpanded(TimelineModel& t, int index, bool tool_expanded, bool show_reasoning,
                         bool hide_thinking) {
  if (index < 0 || static_cast<size_t>(index) >= t.Size()) return false;
  auto& b = t.blocks[static_cast<size_t>(index)];
  bool ok = (b.type == block::kTool && (b.tool_res || !b.content.empty() || b.is_error)) ||
            (b.type == block::kReasoning && !b.content.empty() && show_reasoning && hide_thinking);
  if (!ok) return false;
  // Until a block has its own setting it follows tool_expanded, so the first toggle must start
  // from that default: true there means this call closes the block.
  bool current = b.expand_set ? b.expanded : tool_expanded;
  b.expand_set = true;
  b.expanded = !current;
  return true;
}

// Maps a screen row to a document row, kept within the document. It adds frame_top rather than
// top, the same base that SelectedText subtracts to index frame_lines.
int Screen::DocRow(int y) const {
  int r = std::max(y + scroll.frame_top, 0);
  if (scroll.total > 0) r = std::min(r, scroll.total - 1);
  return r;
}

// While following, or before the first placement, top is not used and the window counts as being
// at the bottom. With 100 rows and a height of 20, delta -1 then asks for top 79.
void Screen::MoveWindow(int delta, int height) {
  int h = std::max(height, 1);
  int max_top = std::max(0, scroll.total - h);
  int current = scroll.follow || !scroll.initialized ? max_top : scroll.top;
  scroll.SetTop(current + delta, h);
}

// A press on the thumb starts a drag; one above or below it pages. With 100 rows, height 20 and
// top 40, the thumb is 20 * 20 / 100 = 4 rows tall and starts at 40 * 16 / 80 = 8. Returning early
// when all rows fit also keeps the divisors below above zero.
bool Screen::ScrollbarPress(int y, int height) {
  int h = std::max(height, 1);
  if (y < 0 || y >= h) return false;
  int max_top = scroll.total - h;
  if (max_top <= 0) return false;
  int thumb = std::max(1, h * h / scroll.total);
  int current = std::clamp(scroll.follow ? max_top : scroll.top, 0, max_top);
  int thumb_top = std::min(h - thumb, current * (h - thumb) / max_top);
  transcript.selecting = false;
  if (y < thumb_top || y >= thumb_top + thumb) {
    int page = std::max(1, height - 1);
    int base = scroll.follow || !scroll.initialized ? max_top : scroll.top;
    scroll.SetTop(base + (y < thumb_top ? -page : page), h);
  } else {
    transcript.scroll_drag = true;
    // Remembers where on the thumb it was grabbed, so that it does not jump under the pointer when
    // the drag starts.
    transcript.scroll_grab = y - thumb_top;
  }
  return true;
}

// Reverses the thumb position of ScrollbarPress. With 100 rows and height 20 the track is 16, so a
// thumb top of 12 gives 80 * 12 / 16 = 60.
bool Screen::ScrollbarDrag(int y, int height) {
  if (!transcript.scroll_drag) return false;
  int h = std::max(height, 1);
  int max_top = scroll.total - h;
  int track = max_top > 0 ? h - std::max(1, h * h / scroll.total) : 0;
  // The content may have shrunk or the window changed during the drag. Without a track the
  // division below would be by zero, so the drag ends, yet the event still counts as handled.
  if (max_top < 1 || track < 1) {
    transcript.scroll_drag = false;
    return true;
  }
  int pos = std::max(0, y - transcript.scroll_grab);
  scroll.SetTop(max_top * std::min(track, pos) / track, h);
  return true;
}

bool Screen::ScrollHintClick(int x, int y, int width, int height, bool scrollbar) {
  int h = std::max(height, 1);
  ScrollHint hint = ScrollHintLayout(scroll.follow, scroll.total, scroll.top, h,
                                     std::max(width, 1), scrollbar);
  if (!hint.present) return false;
  int row = height < 2 ? 0 : height - 1;
  if (y != row || x < hint.column || x >= hint.column + platform::termui::StringWidth(hint.text)) {
    return false;
  }
  // Following is all that is needed to return to the bottom, as it overrides top.
  scroll.follow = true;
  scroll.initialized = true;
  return true;
}

// Starts a selection at the pressed cell and counts quick presses, which the release reads to tell
// word from row selection. Columns stop at width - 2, so the last column is never picked.
bool Screen::TranscriptClick(int x, int y, bool shift, int width, standard::Time now) {
  if (y < 0 || y >= static_cast<int>(scroll.frame_lines.size())) return false;
  int row = DocRow(y);
  int col = std::clamp(x, 0, std::max(0, width - 2));
  auto& t = transcript;
  // Shift extends the existing selection: the focus moves and the anchor stays.
  if (shift && t.has_selection) {
    t.focus_row = row;
    t.focus_col = col;
    t.selecting = true;
    t.click_count = 1;
    return true;
  }
  // A press continues the series only on the same row, within two columns and inside the time
  // window. A fourth press starts again at one.
  bool series = t.click_count > 0 && now - t.last_click <= kDoubleClickWindow &&
                row == t.last_row && std::abs(col - t.last_col) <= 2;
  t.click_count = series ? t.click_count + 1 : 1;
  if (t.click_count > 3) t.click_count = 1;
  t.last_click = now;
  t.last_row = row;
  t.last_col = col;
  // A new id outdates the delayed click of an earlier release, so the first half of a double click
  // does not also toggle the block.
  ++t.click_id;
  t.selecting = true;
  t.has_selection = false;
  t.anchor_row = t.focus_row = row;
  t.anchor_col = t.focus_col = col;
  if (int b = BlockAtRow(row); b >= 0) {
    t.selected = b;
    t.focused = true;
  }
  return true;
}

bool Screen::TranscriptDrag(int x, int y, int width, int height) {
  auto& t = transcript;
  if (!t.selecting) return false;
  // At the top and bottom rows each drag event scrolls by one row, before the focus is set.
  if (y <= 0) {
    MoveWindow(-1, height);
  } else if (y >= std::max(0, height - 1)) {
    MoveWindow(1, height);
  }
  if (y < 0 || y >= static_cast<int>(scroll.frame_lines.size())) return false;
  t.focus_row = DocRow(y);
  t.focus_col = std::clamp(x, 0, std::max(0, width - 2));
  // Only leaving the anchor cell makes this a selection; until then the release is still a click.
  if (t.focus_row != t.anchor_row || t.focus_col != t.anchor_col) t.has_selection = true;
  return true;
}

// Ends whichever gesture is under way. A drag yields its text to copy, a double click the word, a
// triple click the row, and a single click a delayed message carrying its id and document row.
TranscriptRelease Screen::TranscriptReleaseAt(int x, int y, int width) {
  TranscriptRelease r;
  auto& t = transcript;
  if (t.scroll_drag) {
    t.scroll_drag = false;
    r.handled = true;
    return r;
  }
  if (!t.selecting) return r;
  r.handled = true;
  bool in_frame = y >= 0 && y < static_cast<int>(scroll.frame_lines.size());
  int row = DocRow(y);
  int col = std::clamp(x, 0, std::max(0, width - 2));
  // A release outside the frame keeps the focus where the last drag left it.
  if (in_frame) {
    t.focus_row = row;
    t.focus_col = col;
  }
  t.selecting = false;
  auto copy_or_drop = [&] {
    r.copy = SelectedText(width);
    // A selection of nothing but blanks is dropped, so no highlight remains without text behind
    // it.
    if (r.copy.empty()) t.has_selection = false;
  };
  if (t.has_selection) {
    copy_or_drop();
    return r;
  }
  // Image and empty rows give no text, so even a double click there falls through to the delayed
  // click.
  std::string text = in_frame ? FrameRowText(y) : "";
  if (t.click_count == 2 && !text.empty()) {
    auto [a, b] = WordSpanAtColumn(text, col);
    t.anchor_row = t.focus_row = row;
    t.anchor_col = a;
    t.focus_col = b;
    t.has_selection = a < b;
    if (t.has_selection) r.copy = SelectedText(width);
  } else if (t.click_count == 3 && !text.empty()) {
    t.anchor_row = t.focus_row = row;
    t.anchor_col = 0;
    t.focus_col = platform::termui::StringWidth(text);
    // Must be set before SelectedText, which returns nothing when both selecting and has_selection
    // are false.
    t.has_selection = true;
    r.copy = SelectedText(width);
  } else if (in_frame) {
    r.delayed = true;
    r.click = {t.click_id, row, col};
  }
  return r;
}

// Toggles the clicked block once the wait is over. If a press with id 8 followed click 7, the
// message for 7 is ignored, as it is while a selection exists or is being made.
bool Screen::DelayedClick(TimelineModel& tl, const DelayedTranscriptClickMsg& msg,
                          bool tool_expanded, bool show_reasoning, bool hide_thinking) {
  auto& t = transcript;
  if (msg.id != t.click_id || t.has_selection || t.selecting) return false;
  int b = BlockAtRow(msg.row);
  if (b < 0 || !ToggleBlockExpanded(tl, b, tool_expanded, show_reasoning, hide_thinking)) {
    return false;
  }
  t.selected = b;
  t.focused = true;
  return true;
}

std::string Screen::FrameRowText(int y) const {
  if (y < 0 || y >= static_cast<int>(scroll.frame_lines.size())) return "";
  const auto& row = scroll.frame_lines[static_cast<size_t>(y)];
  if (ImageRow(row)) return "";
  return platform::termui::StripEscapes(row);
}

// Joins the selected part of each row with line breaks, skipping image rows and rows that
// frame_lines does not hold. The first row runs from start_col, the last stops before end_col, and
// rows between are taken up to width - 1. Rows with no cells in range add nothing, and trailing
// blanks are cut.
std::string Screen::SelectedText(int width) const {
  const auto& t = transcript;
  if (!t.selecting && !t.has_selection) return "";
  Span s = Ordered(t);
  int maxc = std::max(0, width - 1);
  std::string out;
  for (int r = s.start_row; r <= s.end_row; ++r) {
    int y = r - scroll.frame_top;
    if (y < 0 || y >= static_cast<int>(scroll.frame_lines.size())) continue;
    if (ImageRow(scroll.frame_lines[static_cast<size_t>(y)])) continue;
    std::string text = FrameRowText(y);
    int w = platform::termui::StringWidth(text);
    int from = r == s.start_row ? std::min(s.start_col, maxc) : 0;
    from = std::clamp(from, 0, w);
    int to = r == s.end_row ? std::min(s.end_col, maxc) : std::min(maxc, w);
    to = std::clamp(to, from, w);
    if (from >= to) continue;
    std::string line = platform::termui::Cut(text, from, to);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!out.empty()) out += '\n';
    out += line;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Must agree with the conditions in PaintTranscriptRow, which draws either the selection or the
// focus mark.
bool Screen::TranscriptPainted() const {
  const auto& t = transcript;
  return t.selecting || t.has_selection || (t.focused && metrics.valid && t.selected >= 0);
}

// Paints over a finished row i of a window whose first document row is top. The focus mark comes
// last, so it replaces column 0 even where the selection covers it.
void Screen::PaintTranscriptRow(platform::termui::CellBuffer& row, int i, int width, int top,
                                const UiStyles& st) const {
  namespace termui = platform::termui;
  const auto& t = transcript;
  const int r = top + i;
  if (t.selecting || t.has_selection) {
    Span s = Ordered(t);
    int maxc = std::max(0, width - 1);
    if (r >= s.start_row && r <= s.end_row) {
      int from = std::clamp(r == s.start_row ? s.start_col : 0, 0, maxc);
      int to = std::clamp(r == s.end_row ? s.end_col : maxc, from, maxc);
      for (int x = from; x < to && x < row.Width(); ++x) {
        const termui::Cell& c = row.At(x, 0);
        if (c.text.empty()) continue;  // the right half of a wide character
        termui::Style rev = c.style;
        // Adding the flag keeps the cell's own colours and attributes.
        rev.attrs |= termui::kReverse;
        row.SetString(x, 0, termui::SgrFor(rev) + c.text);
      }
    }
  }
  if (t.focused && metrics.valid && t.selected >= 0 &&
      static_cast<size_t>(t.selected) + 1 < metrics.prefix.size()) {
    // Block n covers the rows from prefix[n] up to but not including prefix[n + 1], shifted by the
    // header. With a header of 2 and prefix 0, 3, 7, block 1 covers rows 5 to 8.
    int from = scroll.header_height + metrics.prefix[static_cast<size_t>(t.selected)];
    int to = scroll.header_height + metrics.prefix[static_cast<size_t>(t.selected) + 1];
    if (r >= from && r < to) {
      termui::Style mark = st.accent;
      mark.attrs = termui::kBold;
      row.SetString(0, 0, termui::SgrFor(mark) + "▍");
    }
  }
}

}  // namespace oru::ui::tui

namespace oru::ui::tui {

// Scrolls only if the block is not fully in view below the window's top, so otherwise the follow
// state stays untouched. A block that begins above the window gets its first row at the top.
void Screen::EnsureBlockVisible(int index, int height) {
  if (!metrics.valid || index < 0 || static_cast<size_t>(index) + 1 >= metrics.prefix.size()) {
    return;
  }
  int start = scroll.header_height + metrics.prefix[static_cast<size_t>(index)];
  int end = scroll.header_height + metrics.prefix[static_cast<size_t>(index) + 1];
  int h = std::max(height, 1);
  int max_top = std::max(0, scroll.total - h);
  int top = scroll.follow || !scroll.initialized ? max_top : scroll.top;
  int new_top;
  if (top > start) {
    new_top = start;
  } else if (end <= top + h) {
    return;
  } else {
    int bottom = std::max(0, end - h);
    // bottom reaches start only when the block is at least as tall as the window. With height 20
    // and 100 rows, block rows 35 to 64 give top 45 and show its end, while rows 35 to 39 give top
    // 35.
    new_top = bottom >= start ? bottom : std::min(start, max_top);
  }
  scroll.SetTop(new_top, h);
}

void Screen::SelectTranscriptBlock(const TimelineModel& t, int index, int height) {
  // An empty timeline must leave here, as the upper bound of the clamp would be -1, below the
  // lower one.
  if (t.Size() == 0) return;
  transcript.selected = std::clamp(index, 0, static_cast<int>(t.Size()) - 1);
  EnsureBlockVisible(transcript.selected, height);
}

void Screen::ToggleTranscriptFocus(const TimelineModel& t, int height) {
  auto& ti = transcript;
  if (ti.focused) {
    ti.focused = false;
    return;
  }
  if (t.Size() == 0) return;
  ti.focused = true;
  // An earlier selection is kept if it still exists; otherwise the block at the window's top is
  // taken, or the last one.
  if (ti.selected < 0 || static_cast<size_t>(ti.selected) >= t.Size()) {
    int b = BlockAtRow(scroll.top);
    ti.selected = b >= 0 ? b : static_cast<int>(t.Size()) - 1;
  }
  EnsureBlockVisible(ti.selected, height);
}

// Moves by one row less than the height, so a row of context remains: height 20 moves 19. A row
// without a block means the first or last block, depending on direction. Stepping past either end
// is fine, since SelectTranscriptBlock clamps.
void Screen::PageTranscript(const TimelineModel& t, int direction, int height) {
  int row = scroll.top + direction * std::max(1, height - 1);
  int b = BlockAtRow(row);
  if (b < 0) b = direction < 0 ? 0 : static_cast<int>(t.Size()) - 1;
  // A block taller than the window ends on the row a page lands on: go past it, else paging
  // would stay on it for good.
  if (b == transcript.selected) b += direction;
  SelectTranscriptBlock(t, b, height);
}

// A tool block becomes a heading, title, arguments and result, with blank lines between and empty
// parts left out. Other blocks give their content as it is.
std::string BlockCopyText(const TimelineModel& t, int index) {
  if (index < 0 || static_cast<size_t>(index) >= t.Size()) return "";
  const auto& b = t.blocks[static_cast<size_t>(index)];
  if (b.type != block::kTool) return b.content;
  std::vector<std::string> parts{"## " + (b.tool_name.empty() ? std::string("tool") : b.tool_name),
                                 b.title};
  if (b.tool_call) parts.push_back(b.tool_call->arguments);
  std::string result;
  if (b.tool_res) {
    for (const auto& c : b.tool_res->content)
      if (c.text) result += c.text->text;
  }
  // The block's own content stands in when the result has no text, for instance when it holds only
  // images.
  parts.push_back(result.empty() ? b.content.str() : result);
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// Keys not listed here come back with handled false. Moving past the first or last block stays on
// it, because the selection is clamped.
Screen::FocusKey Screen::HandleTranscriptFocusKey(TimelineModel& t, std::string_view key,
                                                  std::string_view typed, int height,
                                                  bool tool_expanded, bool show_reasoning,
                                                  bool hide_thinking) {
  FocusKey r{.handled = true};
  auto& ti = transcript;
  int last = static_cast<int>(t.Size()) - 1;
  if (key == "alt+t") {
    ToggleTranscriptFocus(t, height);
  } else if (key == "esc") {
    ti.focused = false;
    ti.selecting = false;
    ti.has_selection = false;
  } else if (key == "j" || key == "down") {
    SelectTranscriptBlock(t, ti.selected + 1, height);
  } else if (key == "k" || key == "up") {
    SelectTranscriptBlock(t, ti.selected - 1, height);
  } else if (key == "g") {
    // key is "g" in either case, so typed decides between the first block and, for "G", the last.
    SelectTranscriptBlock(t, typed == "G" ? last : 0, height);
  } else if (key == "home") {
    SelectTranscriptBlock(t, 0, height);
  } else if (key == "end") {
    SelectTranscriptBlock(t, last, height);
  } else if (key == "u" || key == "pgup") {
    PageTranscript(t, -1, height);
  } else if (key == "d" || key == "pgdown") {
    PageTranscript(t, 1, height);
  } else if (key == " " || key == "space") {
    if (ToggleBlockExpanded(t, ti.selected, tool_expanded, show_reasoning, hide_thinking)) {
      EnsureBlockVisible(ti.selected, height);
    }
  } else if (key == "c" || key == "y") {
    std::string text = BlockCopyText(t, ti.selected);
    size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    // Blank text leaves copy unset, though the key still counts as handled.
    if (b != std::string::npos) r.copy = text.substr(b, e - b + 1);
  } else {
    r.handled = false;
  }
  return r;
}

}  // namespace oru::ui::tui
