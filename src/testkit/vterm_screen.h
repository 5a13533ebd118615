// A headless terminal for tests: libvterm's screen fed with the bytes a program writes, read
// back as cells, cursor and title; its keyboard encoder and its replies to queries come out as
// the bytes a real terminal would send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace oru::testkit {

class VtermScreen {
 public:
  VtermScreen(int cols, int rows);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  // Where the terminal's own bytes go (replies, encoded keys); kept in Replies() when unset.
  void OnOutput(std::function<void(std::string_view)> fn) { on_output_ = std::move(fn); }
  // While the program is inside a synchronized update (CSI ? 2026 h ... CSI ? 2026 l) the screen
  // goes on showing the frame from before it, so that no reader sees half a frame; an update
  // that does not end within the hold time shows as it stands, as terminals do.
  void Feed(std::string_view bytes);
  void Resize(int cols, int rows);
  void SetSyncHold(std::chrono::milliseconds hold) { sync_hold_ = hold; }

  struct CellInfo {
    std::string text;  // the cell's characters as UTF-8; empty for the right half of a wide one
    int width = 1;
    bool bold = false, italic = false, reverse = false, strike = false;
    int underline = 0;
    bool fg_default = true, bg_default = true;
    uint8_t fg_r = 0, fg_g = 0, fg_b = 0;
    uint8_t bg_r = 0, bg_g = 0, bg_b = 0;
  };
  CellInfo Cell(int col, int row) const;
  // The row's text with trailing blanks cut.
  std::string Row(int row) const;
  std::string Text() const;  // all rows joined by newlines
  int CursorRow() const;
  int CursorCol() const;
  bool CursorVisible() const;
  bool AltScreen() const;
  const std::string& Title() const;
  std::string TakeReplies() { return std::exchange(replies_, {}); }

  // Keys as the terminal's keyboard encoder sends them. mod: 1 shift, 2 alt, 4 ctrl.
  void TypeChar(uint32_t c, int mod = 0);
  // key: a VTermKey value (VTERM_KEY_ENTER, ...), from <vterm_keycodes.h>.
  void TypeKey(int key, int mod = 0);
  void Paste(std::string_view text);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

 private:
  static void Output(const char* s, size_t len, void* user);
  static int SetTermProp(int prop, void* val, void* user);

  // What the screen showed when a synchronized update began.
  struct Frame {
    int cols = 0, rows = 0;
    std::vector<CellInfo> cells;
    int cursor_row = 0, cursor_col = 0;
    bool cursor_visible = true, alt_screen = false;
    std::string title;
  };
  void writeToVterm(std::string_view bytes);
  // The held frame while it is still shown, else null.
  const Frame* held() const;
  CellInfo liveCell(int col, int row) const;
  CellInfo cellOf(const Frame* frame, int col, int row) const;
  std::string rowOf(const Frame* frame, int row) const;

  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
  std::function<void(std::string_view)> on_output_;
  std::string replies_;
  std::string title_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  enum class Apc { kNone, kEscape, kInside, kInsideEscape };
  Apc apc_ = Apc::kNone;  // where an application program command stands between writes
  std::string tail_;  // what the end of a write cut off, held for the next
  bool syncing_ = false;
  std::optional<Frame> frame_;
  std::chrono::steady_clock::time_point frame_since_;
  std::chrono::milliseconds sync_hold_ = std::chrono::seconds(1);
};

}  // namespace oru::testkit
