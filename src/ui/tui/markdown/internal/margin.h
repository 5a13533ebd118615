// Margin lines (lines that show nothing) and the one rule by which rendered blocks are joined:
// a full rendering and a glued streaming one must agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru::ui::tui::markdown::internal {

// Only blanks, tabs and escape sequences, and no blank or tab under a style not yet reset.
bool IsMarginLine(std::string_view line);

// Two renderings (as lines) joined: one margin line between them, never two, never none.
void JoinBlocks(std::vector<std::string>& into, std::vector<std::string> next);

}  // namespace oru::ui::tui::markdown::internal
