/*
 * Tells lines that show nothing from lines that do, and uses that test on the two lines that meet
 * when rendered blocks are joined. The scan carries one flag, whether a style is still on, through
 * the escapes of a line.
 */
#include "ui/tui/markdown/internal/margin.h"

namespace oru::ui::tui::markdown::internal {

bool IsMarginLine(std::string_view line) {
  bool styled = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (styled) return false;
      ++i;
      continue;
    }
    if (c != '\x1b') return false;
    if (i + 1 >= line.size() || line[i + 1] != '[') {
      styled = false;  // anything but a CSI counts as a reset
      // May step past the end when the escape is the last byte; the loop condition copes with
      // that.
      i += 2;
      continue;
    }
    size_t j = i + 2;
    while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
    if (j >= line.size()) return true;  // unterminated: runs to the end and resets
    std::string_view params = line.substr(i + 2, j - i - 2);
    if (line[j] == 'm') {
      // "", "0" and "0;0" are resets; "1" or "0;4" leaves a style on, and a blank after it would
      // be visible.
      styled = params.find_first_not_of("0;") != std::string_view::npos;
    } else {
      styled = false;
    }
    i = j + 1;
  }
  return true;
}

void JoinBlocks(std::vector<std::string>& into, std::vector<std::string> next) {
  if (next.empty()) return;
  if (into.empty()) {
    into = std::move(next);
    return;
  }
  bool ends = IsMarginLine(into.back());
  bool starts = IsMarginLine(next.front());
  size_t from = 0;
  // {"a", ""} and {"", "b"} give "a", "", "b": the second margin line is dropped. With one margin
  // line at the seam nothing changes.
  if (ends && starts) {
    from = 1;
  } else if (!ends && !starts) {
    into.emplace_back();
  }
  into.insert(into.end(), std::make_move_iterator(next.begin() + static_cast<long>(from)),
              std::make_move_iterator(next.end()));
}

}  // namespace oru::ui::tui::markdown::internal
