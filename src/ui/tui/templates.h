// Prompt templates: arguments typed after a template's slash command, and their expansion.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oru::ui::tui {

// Blank-separated arguments; single or double quotes group blanks and are dropped.
std::vector<std::string> ParseCommandArgs(std::string_view text);
// "$ARGUMENTS" becomes the trimmed argument text and "$1" to "$9" the parsed arguments; other
// placeholders stay. Inserted values are not searched again.
std::string ExpandPromptTemplate(std::string_view tmpl, std::string_view args);

struct PromptFrontmatter {
  std::string body;
  std::map<std::string, std::string> fields;
  bool found = false;
};

// Splits a leading "---" block of key: value lines off a template file; without a closed block
// the whole text is the body.
PromptFrontmatter CutPromptFrontmatter(std::string_view text);

inline constexpr size_t kPromptFileLimit = 1 << 20;

// The whole template file; only a regular file of at most kPromptFileLimit bytes.
base::Result<std::string> ReadPromptFile(const std::string& path);

}  // namespace oru::ui::tui
