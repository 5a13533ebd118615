// The frame every dialog and popup is drawn with: the bordered box, a title line with a rule
// or a status, help lines, and the room inside for a list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/termui/style.h"

namespace oru::ui::tui::dialog {

namespace tu = platform::termui;

// The modal styles of the theme the frame reads.
struct FrameStyles {
  tu::BlockStyle view;  // the box: border, padding, border colour
  tu::Style title;
  tu::Style help;
  tu::Style frame;  // base of the title rule's gradient
  tu::Style success;
  std::vector<tu::Rgb> border_blend;
};

// A rounded border with one cell of padding left and right, blended along three colours.
FrameStyles BuiltinFrameStyles(tu::Rgb border, tu::Rgb accent, tu::Rgb muted, tu::Rgb success,
                               tu::Rgb text);

struct RenderContext {
  const FrameStyles* styles = nullptr;  // absent: every style is the empty style
  int width = 0;                        // outer width, border and padding included
  int gap = 0;
  std::optional<tu::Rgb> title_grad_from;
  std::optional<tu::Rgb> title_grad_to;
  bool frameless = false;
  int border_phase = 0;

  int ContentWidth() const;
  int ListSize(int height) const;
  std::string Title(std::string_view title) const;
  std::string TitleWithStatus(std::string_view title, std::string_view status) const;
  std::string Help(std::string_view help) const;
  std::string Frame(const std::vector<std::string>& lines) const;

 private:
  std::string titleRule(int n) const;
};

}  // namespace oru::ui::tui::dialog
