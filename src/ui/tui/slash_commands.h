// The slash commands of the terminal UI: the handler bound to each row of the shared slash
// table, and the dispatch from the composer.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/termui/program.h"
#include "ui/tui/keys/keys.h"

namespace oru::ui::tui {

class UIModel;
using SlashHandler = std::function<platform::termui::Cmd(UIModel&, const std::string&)>;

// Slash action (the row's name without "/") to its handler.
const std::map<std::string, SlashHandler>& SlashHandlers();

// The key help: "Keyboard shortcuts", the full help of the key map and the typed entry points,
// at max(width - 4, 40).
std::string HotkeysView(const styles::Styles* st, const keys::HelpKeyMap* km, int width);

// Trimmed, and one pair of matching outer quotes removed.
std::string TrimQuotedArgument(std::string_view arg);

}  // namespace oru::ui::tui
