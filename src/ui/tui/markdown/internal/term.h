// The terminal Markdown renderer: cmark-gfm (tables, strikethrough, task lists, autolinks)
// drawn as styled, word-wrapped terminal lines after a style sheet.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/tui/styles/sheet.h"
#include "ui/tui/xchroma/format.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::markdown::internal {

struct TermOptions {
  styles::StyleConfig sheet;
  int wrap_width = 80;
  bool table_wrap = true;
  bool inline_table_links = false;
  bool emoji = true;
  std::string formatter;  // code blocks highlighted through this named formatter; "" for none
};

class TermRenderer {
 public:
  // Fails when the formatter is not registered.
  static base::Result<std::unique_ptr<TermRenderer>> New(TermOptions o);
  // Styled lines, each ending in a line break; "" for a text with no blocks. Model text never
  // reaches the terminal as control: every escape and control byte but tab and line break is
  // removed first.
  base::Result<std::string> Render(std::string_view markdown) const;

 private:
  TermOptions o_;
  std::optional<xchroma::Formatter> formatter_;
  std::shared_ptr<const xchroma::Theme> theme_;
};

}  // namespace oru::ui::tui::markdown::internal
