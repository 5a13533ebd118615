// The preview of a collapsed paste at the composer's cursor.
#include <fmt/format.h>

#include "platform/termui/text.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {
// Bounds the rows that are drawn, not the count in the heading.
constexpr size_t kPreviewLines = 400;
}  // namespace

// The first span that holds the cursor wins, so a position shared by two adjoining placeholders
// opens whichever PasteSpans lists first. With no match the modal state stays untouched and a
// toast explains why.
Cmd UIModel::OpenPastePreview() {
  for (const auto& span : composer.PasteSpans()) {
    // Both ends count: the cursor right after a placeholder still names it.
    if (span.start <= composer.cursor_pos && composer.cursor_pos <= span.end) {
      paste_preview_id = span.id;
      ReleaseFocusForModal();
      modal = "paste_preview";
      modal_scroll = 0;
      return nullptr;
    }
  }
  return ShowToast("No pasted block at the cursor");
}

std::string UIModel::PastePreviewBody(int width) const {
  auto it = composer.pastes.find(paste_preview_id);
  if (it == composer.pastes.end()) return "This pasted block is no longer available.";
  // Lines are counted in this normalized copy, while the byte count below comes from the paste as
  // stored. The views in lines point into the copy, so it must outlive them.
  std::string text = NormalizeComposerText(it->second);
  std::vector<std::string_view> lines;
  // A final newline yields one more, empty line: "a\nb\n" counts as 3 lines, and an empty text as
  // 1.
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t n = lines.size();
  std::string out = fmt::format("{} lines · {} bytes\n", n, it->second.size());
  for (size_t i = 0; i < std::min(n, kPreviewLines); ++i) {
    out += "\n" + platform::termui::Truncate(lines[i], std::max(width, 1), "…");
  }
  if (n > kPreviewLines) {
    out += fmt::format("\n… {} more lines (the preview stops at {})", n - kPreviewLines, kPreviewLines);
  }
  return out;
}

}  // namespace oru::ui::tui
