// HTML entity decoding for error texts that arrive escaped.
#pragma once

#include <string>
#include <string_view>

namespace oru::ui::tui::internal {

// Named (amp, lt, gt, quot, apos, nbsp) and numeric entities; anything else is kept as written.
std::string UnescapeHtml(std::string_view s);

}  // namespace oru::ui::tui::internal
