/*
 * Turns the theme palettes into the colours and ready-made styles the screen draws with. Each
 * palette is converted once, on first use, into a static colour set. The setting and the
 * terminal's background pick one of the two, and the cache rebuilds its styles when the picked
 * name differs from the one it holds.
 */
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {

// The screen's colours are the theme palette's, never a second table.
ThemeColors FromPalette(const styles::Palette& p) {
  // Values are matched to the fields of ThemeColors by position. All but the name share one type,
  // so a swapped pair would compile and draw the wrong colours.
  return ThemeColors{p.Name,           p.Accent,        p.Border,          p.Success,
                     p.Error,          p.Warning,       p.Muted,           p.Dim,
                     p.Text,           p.Thinking,      p.UserMessageBg,   p.UserMessageText,
                     p.ToolPendingBg,  p.ToolSuccessBg, p.ToolErrorBg,     p.ToolTitle};
}

}  // namespace

const ThemeColors& DarkTheme() {
  static const ThemeColors t = FromPalette(styles::DarkPalette());
  return t;
}

const ThemeColors& LightTheme() {
  static const ThemeColors t = FromPalette(styles::LightPalette());
  return t;
}

const ThemeColors& ChooseTheme(std::string_view setting, bool dark_background) {
  if (setting == "light") return LightTheme();
  if (setting == "dark") return DarkTheme();
  return dark_background ? DarkTheme() : LightTheme();
}

termui::Style Fg(termui::Rgb c) {
  termui::Style s;
  s.fg = termui::ToColor(c);
  return s;
}

const UiStyles& UiStyleCache::Get(std::string_view setting, bool dark_background) {
  const ThemeColors& c = ChooseTheme(setting, dark_background);
  // One set is held at a time: a reference handed out earlier dies when the other theme is picked.
  if (set_ && set_->name == c.name) return *set_;
  auto s = std::make_shared<UiStyles>();
  s->name = c.name;
  s->colors = c;
  s->muted = Fg(c.muted);
  s->dim = Fg(c.dim);
  s->accent = Fg(c.accent);
  s->border = Fg(c.border);
  s->error = Fg(c.error);
  s->reasoning = Fg(c.thinking);
  s->reasoning.attrs = termui::kItalic;
  s->user_bubble = Fg(c.user_message_text);
  s->user_bubble.bg = termui::ToColor(c.user_message_bg);
  s->thumb = Fg(c.accent);
  s->track = Fg(c.dim);
  // Picked by name: anything but "light" gets the dark palette.
  s->full = std::make_shared<const styles::Styles>(
      styles::New(c.name == "light" ? styles::LightPalette() : styles::DarkPalette()));
  set_ = std::move(s);
  return *set_;
}

}  // namespace oru::ui::tui
