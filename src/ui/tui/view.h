// Text helpers shared by the screen's widgets, the compact number formats, and the drawing of
// timeline blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oru::ui::tui {

// At most width cells; a cut text ends in "…". Escapes are not recognised here.
std::string Truncate(std::string_view s, int width);
// White space collapsed to single blanks, then truncated.
std::string OneLine(std::string_view s, int width);
// left at the start and right flush at the end; left is shortened (escape aware) when needed.
std::string FitSides(std::string_view left, std::string_view right, int width);

// "0", "999", "1k", "1.5k", "12k", "1.5m".
std::string FormatTokenCount(int64_t n);
// "--", "128k", "131.1k", "2m".
std::string FormatTokenCapacity(int64_t n);
// Tool-card durations in milliseconds: "250ms", "12.5s", "4m 5s", "2h 30m", "3d 4h", "1y 20d".
std::string FormatToolDuration(int64_t ms);

}  // namespace oru::ui::tui
