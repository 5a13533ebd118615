// The prompt editor's text model: a UTF-8 buffer with a byte-offset cursor and a selection, long
// pastes collapsed into placeholders that act as one unit, a coalescing undo history, and the
// wrapping into display rows that vertical moves, the view and the mouse share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "platform/termui/widgets.h"

namespace oru::ui::tui {

inline constexpr std::string_view kComposerPlaceholder = "What do you want to build?";
// Pastes of more lines than this enter the buffer as a placeholder.
inline constexpr int kPasteCollapseLines = 10;
inline constexpr size_t kComposerUndoLimit = 100;
inline constexpr base::Duration kComposerUndoCoalesce = std::chrono::milliseconds(400);

struct ComposerPasteSpan {
  int id = 0;
  size_t start = 0, end = 0;  // end exclusive
  bool operator==(const ComposerPasteSpan&) const = default;
};

struct ComposerLayoutLine {
  std::string text;
  size_t start = 0, end = 0;
  bool hard_break = false;  // last row of a logical line that ended with "\n"
  bool operator==(const ComposerLayoutLine&) const = default;
};

struct ComposerLayout {
  std::vector<ComposerLayoutLine> rows;
  int cursor_row = 0;
  size_t cursor_col = 0;  // byte offset within the row
};

class ComposerModel {
 public:
  std::string input;
  size_t cursor_pos = 0;
  std::vector<std::string> history;
  int history_idx = 0;
  std::string draft;
  std::string placeholder{kComposerPlaceholder};
  platform::termui::TextCursor cursor;
  std::map<int, std::string> pastes;
  int paste_counter = 0;
  int scroll_offset = 0;
  int preferred_column = 0;
  bool has_preferred_column = false;
  bool sel_active = false;
  size_t sel_anchor = 0;
  size_t sel_focus = 0;

  // The time source of undo coalescing; wall clock when unset.
  std::function<base::TimePoint()> now;

  void SetText(std::string_view text);
  // Pushes the current state on the undo history unless the last push was under 400 ms ago.
  void Snapshot();
  void Restore(std::string text, size_t cursor);
  bool Undo();
  bool Redo();
  void InsertPaste(std::string_view text);
  void InsertText(std::string_view text);
  std::string ExpandedText() const;
  void DeleteBackward();
  void DeleteForward();
  void DeleteWordBackward();
  void DeleteWordForward();
  void DeleteToLineStart();
  bool DeleteSelection();
  std::string CutSelection();
  void MoveLeft();
  void MoveRight();
  void MoveWordLeft();
  void MoveWordRight();
  void MoveLineStart();
  void MoveLineEnd();
  void MoveVertical(int delta, int width);
  size_t WordStartLeft() const;
  size_t WordEndRight() const;
  size_t CursorOutsidePaste(size_t pos, bool forward) const;
  std::vector<ComposerPasteSpan> PasteSpans() const;

  bool HasSelection() const;
  std::pair<size_t, size_t> SelectionRange() const;
  std::string SelectionText() const;
  void ClearSelection();
  void BeginSelection();
  void ExtendSelectionToCursor();
  void SetSelection(size_t a, size_t b);
  void NormalizeCursor();

  size_t UndoDepth() const { return undo_.size(); }
  size_t RedoDepth() const { return redo_.size(); }

 private:
  struct Snap {
    std::string input;
    size_t cursor = 0;
  };
  base::TimePoint Now() const;
  void DeleteRange(size_t start, size_t end);
  bool DeleteSelectionWithSnapshot();
  std::optional<size_t> SpanStartLeft() const;
  std::optional<size_t> SpanEndRight() const;

  std::vector<Snap> undo_;
  std::vector<Snap> redo_;
  base::TimePoint last_snapshot_{};
};

// CR LF and lone CR become LF; terminal sequences, controls (but tab and LF), C1 controls and
// malformed bytes are dropped.
std::string NormalizeComposerText(std::string_view text);
std::string StripTerminalSequences(std::string_view text);
// Bytes of the escape sequence at the start of s (s[0] is ESC).
size_t EscapeSequenceLength(std::string_view s);
bool IsWordRune(char32_t r);
// Cells of one rune: 2 wide, 0 combining or zero-width, else 1.
int RuneWidth(char32_t r);
ComposerLayout LayoutComposer(std::string_view text, size_t cursor, int width);
std::vector<ComposerLayoutLine> WrapComposerLine(std::string_view text, size_t start, size_t end,
                                                 int width);
size_t ByteOffsetAtWidth(std::string_view text, int column);

}  // namespace oru::ui::tui
