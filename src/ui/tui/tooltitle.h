// One-line titles of tool calls in the user's terms ("$ ls", "read src/a.go:10-29").
#pragma once

#include <string>
#include <string_view>

namespace oru::ui::tui {

// The title of a call of the named tool with its JSON arguments; wd relates paths for display.
// Never fails: bad arguments give the fallback title.
std::string ToolTitle(std::string_view name, std::string_view args, std::string_view wd);
// "12-15" from the anchors "12#ab" and "15#cd".
std::string AnchoredEditRange(std::string_view start, std::string_view end);
std::string_view AnchorLine(std::string_view anchor);

}  // namespace oru::ui::tui
