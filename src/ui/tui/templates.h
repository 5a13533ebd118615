// Prompt templates: arguments typed after a template's slash command, and their expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru::ui::tui {

// Blank-separated arguments; single or double quotes group blanks and are dropped.
std::vector<std::string> ParseCommandArgs(std::string_view text);
// "$ARGUMENTS" becomes the trimmed argument text and "$1" to "$9" the parsed arguments; other
// placeholders stay. Inserted values are not searched again.
std::string ExpandPromptTemplate(std::string_view tmpl, std::string_view args);

}  // namespace oru::ui::tui
