// The composer under the mouse: clicks place the cursor or select a word or a line, drags
// select, the wheel scrolls a tall composer.
#include <algorithm>

#include "base/utf8.h"
#include "ui/tui/internal/runes.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// A gap of exactly 400 ms still continues a click series; the count restarts when the gap is
// longer.
constexpr base::Duration kMultiClick = std::chrono::milliseconds(400);
constexpr int kComposerRows = 20;
// Cells left of the text. A click on them is clamped to column 0, the start of the row.
constexpr int kComposerLeft = 2;

// Steps back one byte, then over continuation bytes, so from a rune boundary it lands on the
// previous rune's first byte. At 0 it stays there.
size_t RuneStartBefore(std::string_view s, size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && IsContinuationByte(s[i])) --i;
  return i;
}

char32_t RuneAt(std::string_view s, size_t i, size_t* w) { return base::DecodeRune(s, i, w); }

// Walks left over runes whose word class equals `word`, so one loop serves both for crossing a
// word and for crossing the gap between words.
size_t StepLeft(std::string_view s, size_t i, bool word) {
  while (i > 0) {
    size_t p = RuneStartBefore(s, i);
    size_t w = 1;
    if (IsWordRune(RuneAt(s, p, &w)) != word) break;
    i = p;
  }
  return i;
}

size_t StepRight(std::string_view s, size_t i, bool word) {
  while (i < s.size()) {
    size_t w = 1;
    if (IsWordRune(RuneAt(s, i, &w)) != word) break;
    i += w;
  }
  return i;
}

}  // namespace

// Adds up cell widths and returns the start of the rune that covers the column, so either half of
// a wide rune gives the same offset. In "a界b" the widths run 1, 3, 4, and columns 1 and 2 both
// return byte 1. Past the end it returns the text's size.
size_t ComposerByteAtColumn(std::string_view text, int column) {
  if (column < 1) return 0;
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(text, i, &w);
    width += RuneWidth(r);
    if (width > column) return i;
    i += w;
  }
  return text.size();
}

// A word touching the offset on either side wins, so offset 5 in "hello world" still gives 0 to 5.
// An offset inside a rune first moves back to its start.
std::pair<size_t, size_t> WordSpanAtCursor(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && IsContinuationByte(text[offset])) --offset;
  size_t start = StepLeft(text, offset, true);
  size_t end = StepRight(text, offset, true);
  if (start < end) return {start, end};
  // No word touches the offset, so cross the gap to the left and take the word before it: "a, b"
  // at 2 goes to 1, then 0, giving 0 to 1. Without such a word the span is empty at 0.
  size_t p = StepLeft(text, offset, false);
  return {StepLeft(text, p, true), p};
}

// Turns a screen row into a document row with frame_top, then into a layout row by subtracting the
// composer's top. With frame_top 10 and top 30, y 21 is layout row 1. Outside those rows the flag
// is false and the offset means nothing.
std::pair<size_t, bool> UIModel::ComposerPoint(int x, int y) const {
  const auto& rows = composer_view.layout;
  if (rows.empty()) return {0, false};
  int doc_row = y + screen.scroll.frame_top;
  int top = screen.scroll.composer_input_top;
  if (doc_row < top || doc_row >= top + static_cast<int>(rows.size())) return {0, false};
  const auto& row = rows[static_cast<size_t>(doc_row - top)];
  size_t off = row.start + ComposerByteAtColumn(row.text, std::max(x - kComposerLeft, 0));
  if (off > row.end && !row.text.empty()) off = row.end;
  // The layout is stored apart from the input, so the offset is bounded by the input's current
  // length as well.
  return {std::min(off, composer.input.size()), true};
}

std::pair<Cmd, bool> UIModel::HandleComposerClick(int /*x*/, int /*y*/, uint8_t mods,
                                                  size_t offset) {
  auto& c = composer;
  focus = std::string(kFocusComposer);
  screen.transcript.focused = false;
  size_t len = c.input.size();
  size_t b = offset;
  // Shift-click keeps the anchor and moves the other end. It returns before the click count and
  // time are touched, so it is not part of a double click.
  if ((mods & tu::kModShift) && c.HasSelection()) {
    c.SetSelection(std::min(c.sel_anchor, len), std::min(b, len));
    c.cursor_pos = std::min(offset, len);
    composer_dragging = true;
    return {nullptr, true};
  }
  auto now = Now();
  // The offsets are unsigned, so the smaller is taken from the larger to avoid wrapping. A click
  // one byte away still continues the series.
  size_t diff = offset > last_composer_pos ? offset - last_composer_pos : last_composer_pos - offset;
  if (now - last_composer_click > kMultiClick || diff > 1) {
    composer_click_count = 1;
  } else if (++composer_click_count > 3) {
    composer_click_count = 1;
  }
  last_composer_click = now;
  last_composer_pos = offset;

  c.ClearSelection();
  c.cursor_pos = std::min(b, len);
  c.scroll_offset = 0;
  c.has_preferred_column = false;
  // Both ends start at the cursor; a drag then moves sel_focus alone and leaves the anchor at the
  // press.
  c.sel_active = true;
  c.sel_anchor = c.sel_focus = c.cursor_pos;
  composer_dragging = true;
  if (composer_click_count == 3) {
    size_t at = c.cursor_pos;
    // The search starts before the cursor so that a click at a line's end, on its newline, selects
    // the line it closes. At 0 there is nothing before, and at - 1 would wrap.
    size_t nl = at == 0 ? std::string::npos : c.input.rfind('\n', at - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    size_t end = c.input.find('\n', at);
    if (end == std::string::npos) end = len;
    c.SetSelection(start, end);
    c.cursor_pos = end;
    // Ends the drag here, so mouse movement before the release cannot shrink the line just
    // selected.
    composer_dragging = false;
  } else if (composer_click_count == 2) {
    auto [s, e] = WordSpanAtCursor(c.input, offset);
    c.SetSelection(std::min(s, len), std::min(e, len));
    c.cursor_pos = std::min(e, len);
    composer_dragging = false;
  }
  return {c.cursor.Focus(), true};
}

// Outside the text rows the selection stays as it was, but the drag still counts as handled.
std::pair<Cmd, bool> UIModel::HandleComposerDrag(int x, int y) {
  if (!composer_dragging) return {nullptr, false};
  auto [off, inside] = ComposerPoint(x, y);
  if (inside) {
    composer.sel_focus = off;
    composer.sel_active = true;
    composer.cursor_pos = off;
  }
  return {nullptr, true};
}

std::pair<Cmd, bool> UIModel::HandleComposerWheel(int delta, int x, int y) {
  if (delta == 0 || !ComposerPoint(x, y).second || composer_view.line_count <= kComposerRows) {
    return {nullptr, false};
  }
  // With 25 lines and 20 visible rows the offset runs from 0 to 5. At either limit the event is
  // still reported as handled, with no command.
  int next = std::clamp(composer.scroll_offset + delta, 0, composer_view.line_count - kComposerRows);
  if (next == composer.scroll_offset) return {nullptr, true};
  composer.scroll_offset = next;
  composer.has_preferred_column = false;
  return {composer.cursor.Focus(), true};
}

}  // namespace oru::ui::tui
