// The composer as drawn: the attachment chips, two rules that tell how many lines are hidden,
// the visible window of at most 20 lines with selection and cursor, the path line and the
// metrics footer; and the geometry the mouse needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/tui/composer.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

inline constexpr int kComposerWindow = 20;

// Where the composer's lines are on the screen, for clicks and drags.
struct ComposerGeometry {
  std::vector<ComposerLayoutLine> layout;  // the visible lines
  int line_count = 0;
  int visible_start = 0;
  int input_offset = 0;  // rows above the first text row: chips and the top rule
};

struct ComposerView {
  bool focused = true;           // the composer has the keys and no transcript focus mode
  bool hardware_cursor = false;  // the terminal's own cursor shows where the marker stands
  bool transcript_focus = false;
  std::string attachments;  // the chips, drawn by their own renderer
  std::string toast;
  std::string working_directory;
  std::string git_branch;
  std::string code_graph;  // the code-index progress, often empty
  std::string footer;      // the metrics footer line
};

// Clamps the cursor, selection and scroll offset of c, and returns the composer's text.
std::string RenderComposer(ComposerModel& c, const ComposerView& v, int width, const UiStyles& st,
                           ComposerGeometry* geometry);
std::string RenderComposerCursor(std::string_view text, size_t col, bool hardware, bool blink_off);
std::string ComposerScrollBorder(std::string_view arrow, int count, int width);
// The shortened path and the " (branch)" part.
std::pair<std::string, std::string> StatusPathLine(std::string_view dir, std::string_view branch,
                                                   int width);

}  // namespace oru::ui::tui
