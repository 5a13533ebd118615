// Styles for blocks of text: colours and attributes, padding, fixed width, borders (coloured
// cell by cell), joins of blocks; colour blends in CIELAB and down-sampling to what the terminal
// shows.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/cell.h"
#include "platform/termui/msg.h"

namespace oru::platform::termui {

// How many colours the terminal shows (the order of the capability record's profile).
enum class Profile { kUnknown, kNoTty, kAscii, kAnsi16, kAnsi256, kTrueColor };

// The colour the profile can show that is closest to c: true colour to the 256-colour palette
// to the 16 ANSI colours; no colour at all for kAscii and kNoTty.
Color Downsample(Color c, Profile p);
// The style as the profile shows it; kNoTty drops the attributes too.
termui::Style Downsample(const termui::Style& s, Profile p);

// Blends a to b at t (0..1) through CIELAB, so that the middle looks half-way to the eye.
Rgb Blend(Rgb a, Rgb b, double t);
// n colours evenly along the stops.
std::vector<Rgb> Gradient(const std::vector<Rgb>& stops, int n);
inline Color ToColor(Rgb c) { return Color::Rgb(c.r, c.g, c.b); }

struct Border {
  std::string top, bottom, left, right, top_left, top_right, bottom_left, bottom_right;
};
Border RoundedBorder();
Border NormalBorder();

class BlockStyle {
 public:
  BlockStyle& Foreground(Color c) {
    s_.fg = c;
    return *this;
  }
  BlockStyle& Background(Color c) {
    s_.bg = c;
    return *this;
  }
  BlockStyle& Attrs(uint8_t a) {
    s_.attrs = a;
    return *this;
  }
  BlockStyle& Padding(int top, int right, int bottom, int left) {
    pad_ = {top, right, bottom, left};
    return *this;
  }
  // The whole block's width in cells, frame included; text wraps to fit.
  BlockStyle& Width(int w) {
    width_ = w;
    return *this;
  }
  BlockStyle& WithBorder(Border b) {
    border_ = std::move(b);
    return *this;
  }
  BlockStyle& BorderForeground(Color c) {
    border_colors_ = {c};
    return *this;
  }
  // Border cells take colours along this gradient from left to right.
  BlockStyle& BorderGradient(std::vector<Rgb> stops) {
    border_stops_ = std::move(stops);
    return *this;
  }

  // Cells the padding and border add around the text.
  int FrameWidth() const;
  int FrameHeight() const;
  std::string Render(std::string_view text) const;
  const termui::Style& CellStyle() const { return s_; }

 private:
  termui::Style s_;
  std::array<int, 4> pad_{};
  int width_ = 0;
  std::optional<Border> border_;
  std::vector<Color> border_colors_;
  std::vector<Rgb> border_stops_;
};

// Text with the style's SGR around it; escapes inside that reset the style are followed by it
// again.
std::string Styled(const termui::Style& s, std::string_view text);

// Blocks side by side, aligned on the vertical axis at pos (0 top, 0.5 middle, 1 bottom).
std::string JoinHorizontal(double pos, const std::vector<std::string>& blocks);
// Blocks one under the other, aligned on the horizontal axis at pos (0 left, 1 right).
std::string JoinVertical(double pos, const std::vector<std::string>& blocks);

}  // namespace oru::platform::termui
