// The theme's style set as the screen uses it, beside the full set the content renderers
// (Markdown, tool cards) draw with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/termui/cell.h"
#include "platform/termui/style.h"
#include "platform/termui/msg.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui {

struct ThemeColors {
  std::string name;  // "dark" or "light"
  platform::termui::Rgb accent, border, success, error, warning, muted, dim, text, thinking,
      user_message_bg, user_message_text, tool_pending_bg, tool_success_bg, tool_error_bg,
      tool_title;
};

const ThemeColors& DarkTheme();
const ThemeColors& LightTheme();
// "light" and "dark" choose; any other value follows the terminal's background.
const ThemeColors& ChooseTheme(std::string_view setting, bool dark_background);

struct UiStyles {
  std::string name;
  ThemeColors colors;
  platform::termui::Style muted, dim, accent, border, error, reasoning, user_bubble, thumb, track;
  // Built from the palette of the same theme; shared by copies.
  std::shared_ptr<const styles::Styles> full;
};

// Builds the style set once per theme name.
class UiStyleCache {
 public:
  const UiStyles& Get(std::string_view setting, bool dark_background);

 private:
  std::shared_ptr<UiStyles> set_;
};

platform::termui::Style Fg(platform::termui::Rgb c);

}  // namespace oru::ui::tui
