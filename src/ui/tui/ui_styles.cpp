#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {
constexpr termui::Rgb Hex(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
}  // namespace

const ThemeColors& DarkTheme() {
  static const ThemeColors t{"dark",          Hex(0x8abeb7), Hex(0x6395ec), Hex(0xb5bd68),
                             Hex(0xcc6666),   Hex(0xf0c674), Hex(0x808080), Hex(0x5f5f5f),
                             Hex(0xc5c8c6),   Hex(0xb294bb), Hex(0x343541), Hex(0xe6e6e6),
                             Hex(0x282832),   Hex(0x283228), Hex(0x3c2828), Hex(0xd4d4d4)};
  return t;
}

const ThemeColors& LightTheme() {
  static const ThemeColors t{"light",         Hex(0x5a8080), Hex(0x6395ec), Hex(0x3f7a2e),
                             Hex(0xb42318),   Hex(0x8a6100), Hex(0x6e7781), Hex(0x8c959f),
                             Hex(0x1f2328),   Hex(0x7a4d9c), Hex(0xeaeef2), Hex(0x1f2328),
                             Hex(0xe8e8f0),   Hex(0xe8f0e8), Hex(0xf0e8e8), Hex(0x1f2328)};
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
  s->full = std::make_shared<const styles::Styles>(
      styles::New(c.name == "light" ? styles::LightPalette() : styles::DarkPalette()));
  set_ = std::move(s);
  return *set_;
}

}  // namespace oru::ui::tui
