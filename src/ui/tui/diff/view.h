// The diff view: two texts drawn as coloured terminal lines, unified or side by side, with line
// numbers, hunk headers, a file-name row and each line syntax coloured on its own background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/termui/cell.h"
#include "ui/tui/styles/styles.h"
#include "ui/tui/xchroma/lexer.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::diff {

struct LineStyle {
  platform::termui::Style LineNumber, Symbol, Code;
};

struct Style {
  LineStyle DividerLine, MissingLine, EqualLine, InsertLine, DeleteLine, Filename;
};

Style PaletteStyle(const styles::Palette& p);

class Diff {
 public:
  Diff();
  Diff& Before(std::string path, std::string content);
  Diff& After(std::string path, std::string content);
  Diff& FileName(std::string name);
  Diff& LineNumbers(bool on);
  Diff& Width(int cells);
  Diff& TabWidth(int spaces);
  Diff& SetStyle(Style s);
  // No syntax colouring without a theme.
  Diff& ChromaStyle(const xchroma::Theme* theme);
  Diff& Split(bool split);

  // "" when the texts do not differ.
  std::string String();

 private:
  struct Plan {
    int panes = 1, before_w = 0, after_w = 0, gutter = 0, code = 0, last_code = 0;
  };
  std::string colour(std::string_view text, const platform::termui::Style& code);

  int layout_ = 0;
  std::string before_path_, before_, after_path_, after_;
  std::string file_name_;
  int context_ = 3;
  bool line_numbers_ = true;
  int width_ = 0;
  int tab_width_ = 4;
  Style style_;
  const xchroma::Theme* chroma_ = nullptr;
  const xchroma::Lexer* lexer_ = nullptr;
  std::unordered_map<uint64_t, std::string> cache_;
  uint64_t seed_;
};

}  // namespace oru::ui::tui::diff
