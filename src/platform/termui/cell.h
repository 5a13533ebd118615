// A screen of cells. Text enters through SetString, which reads SGR sequences into cell styles
// and drops every other escape and control, so that text from a model or a tool never drives
// the terminal; rows come out as text with SGR only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/ansi.h"

namespace oru::platform::termui {

struct Color {
  enum class Kind : uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  uint32_t value = 0;  // palette index 0-255, or 0xRRGGBB

  static Color Indexed(uint8_t i) { return {Kind::kIndexed, i}; }
  static Color Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return {Kind::kRgb, (uint32_t{r} << 16) | (uint32_t{g} << 8) | b};
  }
  bool operator==(const Color&) const = default;
};

enum Attr : uint8_t {
  kBold = 1,
  kFaint = 2,
  kItalic = 4,
  kUnderline = 8,
  kReverse = 16,
  kStrikethrough = 32,
};

struct Style {
  Color fg, bg;
  uint8_t attrs = 0;
  bool operator==(const Style&) const = default;
};

// Folds one SGR sequence (CSI ... m) into the style.
void ApplySgr(Style& style, const Token& sgr);
// The SGR sequence that takes a terminal from any style to `to` (it starts with a reset).
std::string SgrFor(const Style& to);

struct Cell {
  std::string text = " ";  // one grapheme cluster; empty for the right half of a wide cell
  uint8_t width = 1;
  Style style;
  bool operator==(const Cell&) const = default;
};

class CellBuffer {
 public:
  CellBuffer(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y * width_ + x)]; }
  void Clear();
  // Writes text from (x, y) to the row's end; a newline continues at column x of the next row.
  // Returns the style in effect after the text.
  Style SetString(int x, int y, std::string_view s, Style style = {});
  // Fills the buffer with a frame: one row per line, cut at the width.
  void SetContent(std::string_view content);
  // The row as text with SGR sequences; trailing default blanks are left out. used gets the
  // columns the text covers.
  std::string Row(int y, int* used = nullptr) const;

 private:
  Cell& Mut(int x, int y) { return cells_[static_cast<size_t>(y * width_ + x)]; }
  void Put(int x, int y, std::string_view g, int w, const Style& style);

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

}  // namespace oru::platform::termui
