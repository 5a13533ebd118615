// Captured command output made safe to draw inside the terminal UI's own layout: carriage-return
// overwrites applied, cursor and screen control removed, escapes stripped, the 16 basic colours
// remapped, a background kept under a styled block.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/termui/msg.h"

namespace oru::ui::tui::styles {

// Per line, what follows the last carriage return; a line left empty by one is dropped.
std::string SimulateCarriageReturns(std::string_view text);
// Without cursor movement, erasing, scrolling, modes, and without OSC strings other than
// hyperlinks (OSC 8) or any DCS, APC, PM and SOS string, so output can set neither the title nor
// the clipboard; colours stay. Carriage returns applied afterwards.
std::string StripCursorControl(std::string_view text);
// Without any escape sequence or C1 control; invalid UTF-8 becomes U+FFFD. C0 controls such as
// line feed, carriage return and tab stay.
std::string StripANSI(std::string_view text);
// SGR colours 30-37, 40-47, 90-97 and 100-107 as true colours of the table.
std::string RemapANSI16(std::string_view text, const std::array<platform::termui::Rgb, 16>& table);
// The background put back before text wherever the text's own SGRs removed it (and at each
// line's start).
std::string PaintBackground(std::string_view text, std::optional<platform::termui::Rgb> colour);

// The table the artifact viewer remaps with.
const std::array<platform::termui::Rgb, 16>& ArtifactPalette();

}  // namespace oru::ui::tui::styles
