// Small widgets: a blinking text cursor, a pager over rows, and a progress bar with a colour
// gradient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/termui/program.h"
#include "platform/termui/style.h"

namespace oru::platform::termui {

// The cursor's blink tick; a cursor takes only its own (id) and newest (tag) ticks.
struct CursorBlinkMsg {
  int id = 0;
  uint64_t tag = 0;
};

class TextCursor {
 public:
  enum class Mode { kBlink, kStatic, kHide };
  static constexpr base::Duration kBlinkSpeed = std::chrono::milliseconds(530);

  TextCursor();  // a new id from a process-wide counter
  int Id() const { return id_; }
  Mode GetMode() const { return mode_; }
  // A new mode; in blink mode the returned command starts blinking.
  Cmd SetMode(Mode m);
  // Shown, and blinking in blink mode.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }
  // True while the cursor is in its off phase (or hidden).
  bool IsBlinked() const { return blinked_; }
  void SetBlinked(bool b) { blinked_ = b; }
  Cmd Update(const Msg& msg);
  // The character under the cursor, reversed while the cursor shows.
  std::string View(std::string_view under, const Style& text_style = {}) const;

 private:
  Cmd BlinkCmd();

  int id_;
  Mode mode_ = Mode::kBlink;
  bool focused_ = false;
  bool blinked_ = true;
  uint64_t tag_ = 0;
};

class Pager {
 public:
  int page = 0;
  int per_page = 1;
  int total_pages = 1;

  // Fits the page count to items rows; the page stays within it. Returns the page count.
  int SetTotalPages(int items);
  void PrevPage() { page = std::max(page - 1, 0); }
  void NextPage() { page = std::min(page + 1, std::max(total_pages - 1, 0)); }
  // "pgup", "left", "h" go back a page; "pgdown", "right", "l" forward. True when the key was
  // one of these.
  bool Update(const Msg& msg);
  // The [start, end) rows of the current page in a list of length rows.
  std::pair<int, int> SliceBounds(int length) const;
  // "●○○" style dots, or "2/3" when dots is false.
  std::string View(bool dots = true) const;
};

class ProgressBarWidget {
 public:
  int width = 40;
  std::string full = "█";
  std::string empty = "░";
  Rgb from{0x3b, 0x82, 0xf6};
  Rgb to{0xa8, 0x55, 0xf7};
  Color empty_color = Color::Indexed(8);
  // The gradient spans the filled part only, not the whole bar.
  bool scale_blend = false;
  bool show_percent = true;

  // The bar at fraction f (0..1), percentage after it when shown.
  std::string View(double f) const;
};

}  // namespace oru::platform::termui
