// Helpers the tool renderers share: the compact duration and the one-column scrollbar.
#pragma once

#include <string>

#include "base/time.h"
#include "platform/termui/cell.h"

namespace oru::ui::tui::common {

// "1.9s" under a minute (cut to tenths), "1m00s", "1h00m"; negative counts as 0.
std::string FormatDuration(base::Duration d);

// height rows of one cell joined by "\n": "┃" for the thumb, "│" for the track; empty when
// nothing needs scrolling.
std::string Scrollbar(const platform::termui::Style& thumb, const platform::termui::Style& track,
                      int height, int total, int visible, int offset);

}  // namespace oru::ui::tui::common
