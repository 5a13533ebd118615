// The mouse on the transcript: the selection (document rows, cell columns), click series, the
// drag with its autoscroll, copying the selected text, the delayed single click that unfolds a
// block, and the scrollbar thumb. What the controller routes elsewhere first (dialogs, menus,
// the composer, the status widgets) stays with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "foundation/standard/ids.h"

namespace oru::ui::tui {

namespace standard = foundation::standard;

inline constexpr base::Duration kDoubleClickWindow = std::chrono::milliseconds(400);
inline constexpr base::Duration kDelayedClick = std::chrono::milliseconds(450);

struct TranscriptInteraction {
  bool focused = false;
  int selected = -1;
  bool selecting = false;
  bool has_selection = false;
  int anchor_row = 0, anchor_col = 0;
  int focus_row = 0, focus_col = 0;
  uint64_t click_id = 0;
  standard::Time last_click = base::ZeroTime();
  int last_row = 0, last_col = 0;
  int click_count = 0;
  bool scroll_drag = false;
  int scroll_grab = 0;
};

struct DelayedTranscriptClickMsg {
  uint64_t id = 0;
  int row = 0, col = 0;
};

// What a release asks of the controller: text to copy (with the toast), or the delayed click.
struct TranscriptRelease {
  bool handled = false;
  std::string copy;
  bool delayed = false;
  DelayedTranscriptClickMsg click;
};

// Start and end columns of the word under column (one cell on white space).
std::pair<int, int> WordSpanAtColumn(std::string_view text, int column);

}  // namespace oru::ui::tui
