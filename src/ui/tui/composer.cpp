/*
 * Edits a UTF-8 prompt buffer by byte offsets. Incoming text is first stripped of terminal
 * sequences and controls, then inserted at the cursor; long pastes are stored in a map and stand
 * in the buffer as placeholders, which are found again by scanning the buffer. Edits call Snapshot
 * before they change the buffer, so that undo can return to the earlier state. Vertical moves lay
 * the text out into display rows and turn a cell column back into a byte offset. The remembered
 * column lasts only across vertical moves; edits and other moves drop it.
 */
#include "ui/tui/composer.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/text.h"

namespace oru::ui::tui {
namespace {

constexpr std::string_view kPasteMark = "[paste #";

size_t RuneAt(std::string_view s, size_t i, char32_t* r) {
  size_t w = 1;
  *r = base::DecodeRune(s, i, &w);
  return w;
}

// The start of the rune that ends at i.
size_t PrevRuneStart(std::string_view s, size_t i) {
  if (i == 0) return 0;
  size_t j = i - 1;
  // A UTF-8 rune has at most four bytes, so the search back over continuation bytes stops there:
  // for i = 10 it looks no further than byte 6.
  size_t floor = i >= 4 ? i - 4 : 0;
  while (j > floor && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  size_t w = 1;
  base::DecodeRune(s, j, &w);
  // A stray continuation byte is one rune of its own.
  if (j + w != i) return i - 1;
  return j;
}

// Reads "[paste #N +M lines]" at s[i]; the end and N, or 0 when it is not one.
size_t MatchPlaceholder(std::string_view s, size_t i, int* id) {
  if (s.substr(i, kPasteMark.size()) != kPasteMark) return 0;
  size_t p = i + kPasteMark.size();
  auto digits = [&](size_t& at) {
    size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at - start;
  };
  size_t n_start = p;
  size_t n_len = digits(p);
  if (n_len == 0) return 0;
  if (s.substr(p, 2) != " +") return 0;
  p += 2;
  // The line count must be present but its value is not used; only N identifies the paste.
  if (digits(p) == 0) return 0;
  if (s.substr(p, 7) != " lines]") return 0;
  p += 7;
  // A number too large for an int names no stored paste.
  if (n_len > 9) {
    *id = -1;
  } else {
    *id = std::stoi(std::string(s.substr(n_start, n_len)));
  }
  return p;
}

// Malformed bytes decode to U+FFFD, so a genuine U+FFFD in the text is dropped with them. ESC and
// CR also fall in the dropped range, which is why callers must deal with both before they apply
// this test.
bool Dropped(char32_t r) {
  return r == 0xFFFD || (r < 0x20 && r != '\t' && r != '\n') || r == 0x7F ||
         (r >= 0x80 && r <= 0x9F);
}

}  // namespace

int RuneWidth(char32_t r) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

// Letters, decimal digits and the underscore make up words, so "foo_bar9" is one word and
// "foo-bar" is two. The range check keeps values beyond Unicode away from the category lookup.
bool IsWordRune(char32_t r) {
  if (r == '_') return true;
  if (r > 0x10FFFF) return false;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (c) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

size_t EscapeSequenceLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  unsigned char second = static_cast<unsigned char>(s[1]);
  // A control sequence runs through its first final byte in 0x40 to 0x7E: for ESC "[31m" that is
  // the "m" at index 4, giving 5. With no final byte the rest of the text counts as part of it.
  if (second == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  // These introducers open a string that ends with BEL or with ESC and a backslash. The terminator
  // is included in the length, and an unterminated string takes all the remaining text.
  if (second == 'P' || second == 'X' || second == ']' || second == '^' || second == '_') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  // An intermediate byte is followed by one more, as in ESC "(B", which is three bytes long.
  if (second >= 0x20 && second <= 0x2F) return s.size() >= 3 ? 3 : 2;
  return 2;
}

std::string StripTerminalSequences(std::string_view text) {
  bool clean = true;
  for (size_t i = 0; i < text.size() && clean;) {
    char32_t r;
    size_t w = RuneAt(text, i, &r);
    if (r == 0x1B || Dropped(r)) clean = false;
    i += w;
  }
  // Text with nothing to remove is returned as a plain copy, without rebuilding it rune by rune.
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t w = RuneAt(text, i, &r);
    // ESC is tested before Dropped, which would remove only the ESC itself and leave the rest of
    // its sequence, such as "[31m", as visible text.
    if (r == 0x1B) {
      i += std::max<size_t>(EscapeSequenceLength(text.substr(i)), 1);
      continue;
    }
    if (!Dropped(r)) out.append(text.substr(i, w));
    i += w;
  }
  return out;
}

// Carriage returns are converted before stripping, because stripping drops CR as a control and
// would join the lines. "a\r\nb\rc" becomes "a\nb\nc".
std::string NormalizeComposerText(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return StripTerminalSequences(text);
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  return StripTerminalSequences(s);
}

// Splits text[start, end) into rows by cell width, breaking between runes and not at words. Rows
// keep offsets into the whole text and join without gaps: "abcde" at width 2 gives [0, 2), [2, 4)
// and [4, 5).
std::vector<ComposerLayoutLine> WrapComposerLine(std::string_view text, size_t start, size_t end,
                                                 int width) {
  std::vector<ComposerLayoutLine> rows;
  // An empty line still yields one row, so the cursor has somewhere to stand.
  if (start >= end) {
    rows.push_back({"", start, start, false});
    return rows;
  }
  size_t row_start = start;
  int row_width = 0;
  for (size_t i = start; i < end;) {
    char32_t r;
    size_t w = RuneAt(text, i, &r);
    int cells = std::max(0, RuneWidth(r));
    // The check for a non-empty row lets a rune wider than the width take a row alone; without it
    // an empty row would be pushed first. Zero-width runes add no cells and stay with the rune
    // before them.
    if (row_width > 0 && row_width + cells > width) {
      rows.push_back({std::string(text.substr(row_start, i - row_start)), row_start, i, false});
      row_start = i;
      row_width = 0;
    }
    row_width += cells;
    i += w;
  }
  rows.push_back({std::string(text.substr(row_start, end - row_start)), row_start, end, false});
  return rows;
}

ComposerLayout LayoutComposer(std::string_view text, size_t cursor, int width) {
  if (width < 2) width = 1;
  ComposerLayout out;
  size_t line_start = 0;
  while (true) {
    size_t nl = text.find('\n', line_start);
    size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    auto rows = WrapComposerLine(text, line_start, line_end, width);
    // The newline byte belongs to no row: the row ends at its offset and the next one starts after
    // it. Text ending in a newline therefore gets a final empty row.
    if (nl != std::string_view::npos) rows.back().hard_break = true;
    for (auto& r : rows) out.rows.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  cursor = std::min(cursor, text.size());
  // A cursor on a soft wrap belongs to the start of the following row, as row ends are exclusive.
  // With "abcd" at width 2, cursor 2 is row 1, column 0.
  for (size_t i = 0; i < out.rows.size(); ++i) {
    if (out.rows[i].start <= cursor && cursor < out.rows[i].end) {
      out.cursor_row = static_cast<int>(i);
      out.cursor_col = cursor - out.rows[i].start;
      return out;
    }
  }
  // What remains are cursors on a newline, at the end of the text or in an empty row. In "ab\ncd",
  // cursor 2 is found here as row 0, column 2.
  for (size_t i = 0; i < out.rows.size(); ++i) {
    const auto& r = out.rows[i];
    if (r.end == cursor && (r.hard_break || i + 1 == out.rows.size())) {
      out.cursor_row = static_cast<int>(i);
      out.cursor_col = r.text.size();
      return out;
    }
  }
  out.cursor_row = static_cast<int>(out.rows.size()) - 1;
  out.cursor_col = out.rows.back().text.size();
  return out;
}

// Gives the last rune boundary that does not pass the column. In "a界b", column 2 falls inside the
// wide character and gives byte 1, while column 3 gives byte 4. Columns beyond the text give its
// size.
size_t ByteOffsetAtWidth(std::string_view text, int column) {
  if (column < 1) return 0;
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t w = RuneAt(text, i, &r);
    total += RuneWidth(r);
    if (total > column) return i;
    i += w;
  }
  return text.size();
}

base::TimePoint ComposerModel::Now() const { return now ? now() : base::Now(); }

// The offsets are public and can be left beyond a shortened buffer, so they are clamped here. This
// does not move an offset out of the middle of a rune.
void ComposerModel::NormalizeCursor() {
  cursor_pos = std::min(cursor_pos, input.size());
  if (sel_active) {
    sel_anchor = std::min(sel_anchor, input.size());
    sel_focus = std::min(sel_focus, input.size());
  }
}

// Takes no snapshot, so callers do that first. Needs start <= end and start within the buffer.
void ComposerModel::DeleteRange(size_t start, size_t end) {
  input.erase(start, end - start);
  cursor_pos = start;
  scroll_offset = 0;
  has_preferred_column = false;
}

void ComposerModel::ClearSelection() {
  sel_active = false;
  sel_anchor = sel_focus = 0;
}

// An active selection keeps its anchor, so repeated calls before each extending move grow the same
// selection. The order is begin, move the cursor, then extend.
void ComposerModel::BeginSelection() {
  if (!sel_active) {
    sel_active = true;
    sel_anchor = sel_focus = cursor_pos;
  }
}

void ComposerModel::ExtendSelectionToCursor() {
  if (sel_active) sel_focus = cursor_pos;
}

void ComposerModel::SetSelection(size_t a, size_t b) {
  if (a == b) {
    ClearSelection();
    return;
  }
  sel_active = true;
  sel_anchor = a;
  sel_focus = b;
}

// A selection that has begun but not been extended is active yet empty, and does not count.
bool ComposerModel::HasSelection() const { return sel_active && sel_anchor != sel_focus; }

std::pair<size_t, size_t> ComposerModel::SelectionRange() const {
  size_t a = std::min(std::min(sel_anchor, sel_focus), input.size());
  size_t b = std::min(std::max(sel_anchor, sel_focus), input.size());
  return {a, b};
}

std::string ComposerModel::SelectionText() const {
  auto [a, b] = SelectionRange();
  return input.substr(a, b - a);
}

// Starts afresh: both histories and the stored pastes go, so the replacement cannot be undone and
// placeholder text in the new content stays literal.
void ComposerModel::SetText(std::string_view text) {
  input = NormalizeComposerText(text);
  cursor_pos = input.size();
  ClearSelection();
  paste_counter = 0;
  scroll_offset = 0;
  preferred_column = 0;
  has_preferred_column = false;
  pastes.clear();
  undo_.clear();
  redo_.clear();
  last_snapshot_ = {};
}

void ComposerModel::Snapshot() {
  auto t = Now();
  // The time is that of the last push, not of the last edit, so steady typing still gets undo
  // steps. Edits at 0, 100 and 300 ms share one step; an edit at 500 ms starts another.
  if (last_snapshot_ != base::TimePoint{} && t - last_snapshot_ < kComposerUndoCoalesce) return;
  undo_.push_back({input, cursor_pos});
  if (undo_.size() > kComposerUndoLimit) undo_.erase(undo_.begin());
  redo_.clear();
  last_snapshot_ = t;
}

// Stored pastes are left alone, so a placeholder brought back by undo or redo still expands.
void ComposerModel::Restore(std::string text, size_t cursor) {
  input = std::move(text);
  cursor_pos = std::min(cursor, input.size());
  ClearSelection();
  scroll_offset = 0;
  has_preferred_column = false;
}

bool ComposerModel::Undo() {
  if (undo_.empty()) return false;
  redo_.push_back({input, cursor_pos});
  Snap s = std::move(undo_.back());
  undo_.pop_back();
  Restore(std::move(s.input), s.cursor);
  // Clearing the time makes the next edit push at once, which also empties the redo history;
  // coalescing it would leave redo states that no longer follow from the buffer.
  last_snapshot_ = {};
  return true;
}

bool ComposerModel::Redo() {
  if (redo_.empty()) return false;
  undo_.push_back({input, cursor_pos});
  Snap s = std::move(redo_.back());
  redo_.pop_back();
  Restore(std::move(s.input), s.cursor);
  last_snapshot_ = {};
  return true;
}

void ComposerModel::InsertPaste(std::string_view text) {
  std::string norm = NormalizeComposerText(text);
  if (norm.empty()) return;
  // A trailing newline counts as one more line. Ten newlines make 11 lines and collapse to "[paste
  // #1 +11 lines]" for the first such paste; nine make 10 and go in as they are.
  int lines = static_cast<int>(std::count(norm.begin(), norm.end(), '\n')) + 1;
  if (lines > kPasteCollapseLines) {
    ++paste_counter;
    pastes[paste_counter] = norm;
    InsertText(fmt::format("[paste #{} +{} lines]", paste_counter, lines));
    return;
  }
  InsertText(norm);
}

void ComposerModel::InsertText(std::string_view text) {
  std::string norm = NormalizeComposerText(text);
  // Text that strips to nothing leaves the selection in place and adds no undo step.
  if (norm.empty()) return;
  // The snapshot comes before the selection is removed, so that one undo can bring the replaced
  // text back.
  Snapshot();
  DeleteSelection();
  NormalizeCursor();
  // Inserting inside a placeholder would break its pattern and lose the link to the stored paste,
  // so the text goes after it.
  size_t pos = CursorOutsidePaste(cursor_pos, true);
  input.insert(pos, norm);
  cursor_pos = pos + norm.size();
  scroll_offset = 0;
  has_preferred_column = false;
}

// Spans are recomputed from the buffer on each call, so no offsets need updating after edits. They
// come in ascending order without overlap. Typed text of the same form counts only when its number
// is a stored paste, and a repeated placeholder gives a span each time.
std::vector<ComposerPasteSpan> ComposerModel::PasteSpans() const {
  std::vector<ComposerPasteSpan> spans;
  if (pastes.empty() || input.find(kPasteMark) == std::string::npos) return spans;
  size_t i = 0;
  while ((i = input.find(kPasteMark, i)) != std::string::npos) {
    int id = 0;
    size_t end = MatchPlaceholder(input, i, &id);
    if (end == 0) {
      // A mark without the full form is passed by one byte, and the search goes on for a later
      // one.
      ++i;
      continue;
    }
    if (pastes.contains(id)) spans.push_back({id, i, end});
    i = end;
  }
  return spans;
}

std::string ComposerModel::ExpandedText() const {
  if (pastes.empty() || input.find(kPasteMark) == std::string::npos) return input;
  std::string out;
  size_t last = 0;
  for (const auto& span : PasteSpans()) {
    // Copies the text between spans, then the paste in place of its placeholder. Pasted content is
    // not scanned again, so a placeholder within it stays as text.
    out.append(input, last, span.start - last);
    out.append(pastes.at(span.id));
    last = span.end;
  }
  out.append(input, last);
  return out;
}

size_t ComposerModel::CursorOutsidePaste(size_t pos, bool forward) const {
  for (const auto& s : PasteSpans()) {
    // Both comparisons are strict: the two edges of a placeholder are valid cursor positions.
    if (s.start < pos && pos < s.end) return forward ? s.end : s.start;
  }
  return pos;
}

// True tells the delete commands that the selection was the thing to delete and that they are
// done.
bool ComposerModel::DeleteSelectionWithSnapshot() {
  if (!HasSelection()) return false;
  Snapshot();
  return DeleteSelection();
}

// Takes no snapshot; InsertText and CutSelection take theirs before calling it.
bool ComposerModel::DeleteSelection() {
  if (!HasSelection()) return false;
  auto [a, b] = SelectionRange();
  input.erase(a, b - a);
  cursor_pos = a;
  scroll_offset = 0;
  has_preferred_column = false;
  ClearSelection();
  return true;
}

std::string ComposerModel::CutSelection() {
  if (!HasSelection()) return "";
  std::string text = SelectionText();
  Snapshot();
  DeleteSelection();
  return text;
}

void ComposerModel::DeleteBackward() {
  NormalizeCursor();
  if (DeleteSelectionWithSnapshot()) return;
  if (cursor_pos == 0) return;
  Snapshot();
  for (const auto& s : PasteSpans()) {
    // A cursor just after a placeholder or inside it removes the whole placeholder, so no broken
    // piece is left behind.
    if (s.end == cursor_pos || (s.start < cursor_pos && cursor_pos < s.end)) {
      DeleteRange(s.start, s.end);
      return;
    }
  }
  DeleteRange(PrevRuneStart(input, cursor_pos), cursor_pos);
}

void ComposerModel::DeleteForward() {
  NormalizeCursor();
  if (DeleteSelectionWithSnapshot()) return;
  if (cursor_pos >= input.size()) return;
  Snapshot();
  for (const auto& s : PasteSpans()) {
    // The mirror case: a cursor at the start of a placeholder or inside it removes it whole.
    if (s.start == cursor_pos || (s.start < cursor_pos && cursor_pos < s.end)) {
      DeleteRange(s.start, s.end);
      return;
    }
  }
  char32_t r;
  size_t w = RuneAt(input, cursor_pos, &r);
  size_t at = cursor_pos;
  DeleteRange(at, at + w);
  cursor_pos = at;
}

// Steps back over non-word runes first, then over the word before them. In "foo bar  " with the
// cursor at 9, the spaces bring it to 7 and the word to 4.
size_t ComposerModel::WordStartLeft() const {
  size_t i = std::min(cursor_pos, input.size());
  auto prev = [&](size_t at) {
    char32_t r;
    size_t start = PrevRuneStart(input, at);
    RuneAt(input, start, &r);
    return std::pair{start, r};
  };
  while (i > 0 && !IsWordRune(prev(i).second)) i = prev(i).first;
  while (i > 0 && IsWordRune(prev(i).second)) i = prev(i).first;
  return i;
}

// Skips separators, then the word: from 3 in "foo bar" it passes the space and ends at 7.
size_t ComposerModel::WordEndRight() const {
  size_t i = std::min(cursor_pos, input.size());
  auto at = [&](size_t p) {
    char32_t r;
    size_t w = RuneAt(input, p, &r);
    return std::pair{w, r};
  };
  while (i < input.size() && !IsWordRune(at(i).second)) i += at(i).first;
  while (i < input.size() && IsWordRune(at(i).second)) i += at(i).first;
  return i;
}

void ComposerModel::DeleteWordBackward() {
  NormalizeCursor();
  if (DeleteSelectionWithSnapshot()) return;
  size_t start = WordStartLeft();
  // Nothing to delete means no snapshot, so undo gains no step that changes nothing.
  if (start < cursor_pos) {
    Snapshot();
    DeleteRange(start, cursor_pos);
  }
}

void ComposerModel::DeleteWordForward() {
  NormalizeCursor();
  if (DeleteSelectionWithSnapshot()) return;
  size_t end = WordEndRight();
  if (end > cursor_pos) {
    Snapshot();
    size_t at = cursor_pos;
    DeleteRange(at, end);
  }
}

void ComposerModel::DeleteToLineStart() {
  NormalizeCursor();
  size_t start = 0;
  if (cursor_pos > 0) {
    // The search starts one byte before the cursor, so a newline under the cursor is not taken for
    // the line's start. In "ab\ncd" with the cursor at 5, the newline at 2 gives start 3.
    size_t nl = input.rfind('\n', cursor_pos - 1);
    start = nl == std::string::npos ? 0 : nl + 1;
  }
  if (start < cursor_pos) {
    Snapshot();
    DeleteRange(start, cursor_pos);
  }
}

// The start of the placeholder the cursor is in or just after, when there is one.
std::optional<size_t> ComposerModel::SpanStartLeft() const {
  for (const auto& s : PasteSpans()) {
    if (s.start < cursor_pos && cursor_pos <= s.end) return s.start;
  }
  return std::nullopt;
}

// The end of the placeholder the cursor is in or at the start of, when there is one.
std::optional<size_t> ComposerModel::SpanEndRight() const {
  for (const auto& s : PasteSpans()) {
    if (s.start <= cursor_pos && cursor_pos < s.end) return s.end;
  }
  return std::nullopt;
}

void ComposerModel::MoveLeft() {
  NormalizeCursor();
  // A placeholder is crossed in one step; otherwise the cursor moves by one rune.
  if (cursor_pos > 0) cursor_pos = SpanStartLeft().value_or(PrevRuneStart(input, cursor_pos));
  has_preferred_column = false;
}

void ComposerModel::MoveRight() {
  NormalizeCursor();
  if (cursor_pos < input.size()) {
    char32_t r;
    cursor_pos = SpanEndRight().value_or(cursor_pos + RuneAt(input, cursor_pos, &r));
  }
  has_preferred_column = false;
}

void ComposerModel::MoveWordLeft() {
  NormalizeCursor();
  if (cursor_pos > 0) cursor_pos = SpanStartLeft().value_or(std::min(cursor_pos, WordStartLeft()));
  has_preferred_column = false;
}

void ComposerModel::MoveWordRight() {
  NormalizeCursor();
  if (cursor_pos < input.size()) {
    cursor_pos = SpanEndRight().value_or(std::max(cursor_pos, WordEndRight()));
  }
  has_preferred_column = false;
}

// Works on logical lines between newlines, not on wrapped display rows.
void ComposerModel::MoveLineStart() {
  NormalizeCursor();
  if (cursor_pos > 0) {
    size_t nl = input.rfind('\n', cursor_pos - 1);
    cursor_pos = nl == std::string::npos ? 0 : nl + 1;
  }
  has_preferred_column = false;
}

void ComposerModel::MoveLineEnd() {
  NormalizeCursor();
  size_t nl = input.find('\n', cursor_pos);
  cursor_pos = nl == std::string::npos ? input.size() : nl;
  has_preferred_column = false;
}

void ComposerModel::MoveVertical(int delta, int width) {
  if (delta == 0) return;
  NormalizeCursor();
  auto layout = LayoutComposer(input, cursor_pos, width);
  if (layout.rows.empty()) return;
  int last = static_cast<int>(layout.rows.size()) - 1;
  int target = std::clamp(layout.cursor_row + delta, 0, last);
  // Already on the first or last row: the cursor stays and no column is remembered.
  if (target == layout.cursor_row) return;
  // The column is measured in cells at the first vertical move and kept for those that follow, so
  // going from column 8 through a 3-cell row returns to column 8 on a longer one.
  if (!has_preferred_column) {
    const auto& row = layout.rows[layout.cursor_row];
    preferred_column =
        platform::termui::StringWidth(std::string_view(row.text).substr(0, layout.cursor_col));
    has_preferred_column = true;
  }
  const auto& t = layout.rows[target];
  // A landing point inside a placeholder moves on in the direction of travel: to its end going
  // down, to its start going up.
  cursor_pos = CursorOutsidePaste(t.start + ByteOffsetAtWidth(t.text, preferred_column), delta > 0);
}

}  // namespace oru::ui::tui
