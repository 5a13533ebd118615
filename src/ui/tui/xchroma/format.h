// Writes tokens as terminal text: tabs to 4-column stops, no styling across a line break, and,
// when a background is given, that background on every styled token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::xchroma {

using Writer = std::function<base::Result<void>(std::string_view)>;

class Formatter {
 public:
  Formatter(const Theme* theme = nullptr, std::optional<Rgb> background = std::nullopt)
      : theme_(theme), background_(background) {}
  // Stops at the first failed write and returns its error.
  base::Result<void> Format(const Writer& w, const Theme* theme,
                            const std::vector<Token>& tokens) const;
  // Format into a text; the writer cannot fail.
  std::string FormatString(const Theme* theme, const std::vector<Token>& tokens) const;

 private:
  const Theme* theme_;
  std::optional<Rgb> background_;
};

// Tabs to spaces up to the next multiple of 4 columns, counted from the text's start.
std::string ExpandTabs(std::string_view text);

// The process-wide registry of named formatters. "oru" (no theme, no background) is there from
// the first look-up on.
void RegisterFormatter(std::string name, Formatter f);
std::optional<Formatter> FormatterByName(std::string_view name);

}  // namespace oru::ui::tui::xchroma
