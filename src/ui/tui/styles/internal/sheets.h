// The two Markdown sheets and the token table of code, derived from a palette.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::styles {

// The sheets and the syntax style of code.
StyleConfig markdownConfig(const Palette& p);
StyleConfig quietMarkdownConfig(const Palette& p);
TokenTable chromaConfig(const Palette& p);
xchroma::StyleEntry styleEntry(const StylePrimitive& token);
// Entries keyed by token kind, "" where a kind sets nothing; none without a table.
std::optional<std::map<std::string, std::string>> chromaEntries(const std::optional<TokenTable>& t);

}  // namespace oru::ui::tui::styles
