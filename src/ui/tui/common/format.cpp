/*
 * Turns durations and scroll positions into short terminal strings using integer arithmetic, so
 * values are cut rather than rounded.
 */
#include "ui/tui/common/format.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/termui/style.h"

namespace oru::ui::tui::common {

std::string FormatDuration(base::Duration d) {
  if (d < base::Duration(0)) d = base::Duration(0);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms >= 3600000) return fmt::format("{}h{:02d}m", ms / 3600000, ms / 60000 % 60);
  // Tenths are cut, not rounded: 59990 ms gives 59 and 9, so "59.9s" and not "60.0s".
  if (ms < 60000) return fmt::format("{}.{}s", ms / 1000, ms / 100 % 10);
  return fmt::format("{}m{:02d}s", ms / 60000, ms / 1000 % 60);
}

std::string Scrollbar(const platform::termui::Style& thumb, const platform::termui::Style& track,
                      int height, int total, int visible, int offset) {
  if (height < 1 || visible >= total) return "";
  // The thumb keeps the visible share of the height, but at least one row for very long content.
  int th = std::max(1, visible * height / total);
  int space = height - th;
  int max_offset = total - visible;
  offset = std::clamp(offset, 0, max_offset);
  // Height 4, total 8, visible 4, offset 2: the thumb is 2, space 2, max_offset 4, so top is 1.
  int top = space > 0 ? std::min(space, offset * space / max_offset) : 0;
  std::string out;
  for (int i = 0; i < height; ++i) {
    if (i) out += '\n';
    bool on = i >= top && i < top + th;
    out += platform::termui::Styled(on ? thumb : track, on ? "┃" : "│");
  }
  return out;
}

}  // namespace oru::ui::tui::common
