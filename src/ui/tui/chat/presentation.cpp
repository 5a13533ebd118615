/*
 * Draws the structured presentation that a tool attached to its call. The renderer takes the
 * header from title and subtitle, turns the blocks into lines through BlockLines, which picks a
 * function by the block's kind, and collects them in one body for View::render. Labels, list items
 * and table cells pass through oneLine, because the layout counts on one row per entry; longer
 * texts are split by splitBody. The lines hold pointers to styles, so the Styles object must
 * outlive them.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/text.h"
#include "ui/tui/chat/internal/families.h"
#include "ui/tui/chat/internal/generic.h"

namespace oru::ui::tui::chat::internal {
namespace {

namespace sd = foundation::standard;
namespace termui = platform::termui;

std::vector<Line> WithLabel(const styles::Styles& st, std::string_view label, std::vector<Line> lines) {
  std::string l = oneLine(base::utf8::TrimSpace(label));
  // A block without lines gets no label either, so no heading stands alone above nothing.
  if (l.empty() || lines.empty()) return lines;
  lines.insert(lines.begin(), Line{l + ":", &st.Muted});
  return lines;
}

const styles::TermStyle* ToneStyle(const styles::Styles& st, std::string_view tone) {
  if (tone == "muted") return &st.Muted;
  if (tone == "danger") return &st.Error;
  if (tone == "success") return &st.Success;
  if (tone == "warning") return &st.Warning;
  // Null stands for the default Tool.Output style, so an unknown or empty tone is drawn as
  // ordinary output.
  return nullptr;
}

std::string CodeLabel(const sd::PresentationBlock& b) {
  std::string label = oneLine(base::utf8::TrimSpace(b.label));
  if (label.empty()) label = oneLine(base::utf8::TrimSpace(b.path));
  // The language only extends a label or path: "a.cpp" with "cpp" gives "a.cpp · cpp", while a
  // language alone gives no heading.
  if (label.empty()) return "";
  if (!b.language.empty()) label += " · " + oneLine(b.language);
  return label;
}

std::vector<Line> CodeBlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  auto lines = splitBody(b.text);
  if (b.start_line > 0) {
    // The sum is one past the last line number, so the column is never too narrow. Three lines
    // from 98 give 101, thus three digits, and print " 98", " 99" and "100". A start of zero or
    // less means no numbers at all.
    int digits = static_cast<int>(std::to_string(static_cast<int64_t>(lines.size()) + b.start_line).size());
    for (size_t j = 0; j < lines.size(); ++j) {
      lines[j] = fmt::format("{:>{}} │ {}", b.start_line + static_cast<int64_t>(j), digits, lines[j]);
    }
  }
  return WithLabel(st, CodeLabel(b), plainLines(std::move(lines)));
}

std::vector<Line> DiffBlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  std::vector<Line> out;
  for (auto& l : splitBody(b.text)) {
    const styles::TermStyle* s = nullptr;
    if (l.starts_with("@@")) {
      s = &st.Dim;
    } else if (l.starts_with("+++") || l.starts_with("---")) {
      // Has to come before the single signs, or file headers would be coloured as added and
      // removed lines.
      s = &st.Muted;
    } else if (l.starts_with("+")) {
      s = &st.Success;
    } else if (l.starts_with("-")) {
      s = &st.Error;
    }
    out.push_back({std::move(l), s});
  }
  return WithLabel(st, b.label, std::move(out));
}

std::vector<Line> ListBlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  std::vector<Line> out;
  for (size_t i = 0; i < b.items.size(); ++i) {
    const auto& item = b.items[i];
    std::string prefix = "• ";
    const styles::TermStyle* s = nullptr;
    if (item.marker == "ok") {
      prefix = "✓ ", s = &st.Success;
    } else if (item.marker == "fail") {
      prefix = "✗ ", s = &st.Error;
    } else if (item.marker == "todo") {
      prefix = "○ ", s = &st.Muted;
    } else if (item.marker == "number") {
      // Counts the position in the whole list, so the third item shows "3. " even when the first
      // two carry other markers.
      prefix = fmt::format("{}. ", i + 1);
    }
    out.push_back({prefix + oneLine(item.text), s});
    std::string detail = oneLine(base::utf8::TrimSpace(item.detail));
    // Two blanks put the detail under the item's text when the marker takes two cells.
    if (!detail.empty()) out.push_back({"  " + detail, &st.Muted});
  }
  return WithLabel(st, b.label, std::move(out));
}

std::vector<Line> KeyValueBlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  int key_width = 0;
  for (const auto& row : b.rows) {
    // Measures the same cleaned text that is padded below; measuring the raw cell would shift the
    // columns.
    if (!row.empty()) key_width = std::max(key_width, termui::StringWidth(oneLine(row[0])));
  }
  std::vector<Line> out;
  for (const auto& row : b.rows) {
    if (row.empty()) continue;
    if (row.size() == 1) {
      out.push_back({oneLine(row[0])});
    } else {
      // With keys "id" and "status" the width is 6, so both are padded to 8 cells and their values
      // line up. Cells after the second are not drawn.
      out.push_back({padRight(oneLine(row[0]), key_width + 2) + oneLine(row[1])});
    }
  }
  return WithLabel(st, b.label, std::move(out));
}

// Stands in for the picture with text: label "plot" and ref "p.png" give "[image: plot — p.png]"
// under the heading "plot:". Without a label the name is "image" and no heading appears.
std::vector<Line> ImageBlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  std::string name = oneLine(base::utf8::TrimSpace(b.label));
  if (name.empty()) name = "image";
  std::string ref = oneLine(base::utf8::TrimSpace(b.ref));
  std::string text = ref.empty() ? "[image: " + name + "]" : "[image: " + name + " — " + ref + "]";
  return WithLabel(st, b.label, {Line{text, &st.Muted}});
}

std::vector<Line> BlockLines(const styles::Styles& st, const sd::PresentationBlock& b) {
  const std::string& kind = b.kind.String();
  if (kind == "code") return CodeBlockLines(st, b);
  if (kind == "diff") return DiffBlockLines(st, b);
  if (kind == "list") return ListBlockLines(st, b);
  if (kind == "image") return ImageBlockLines(st, b);
  if (kind == "key_value") return KeyValueBlockLines(st, b);
  // Any other kind, known or not, is drawn as text in the style of its tone.
  std::vector<Line> out;
  const styles::TermStyle* s = ToneStyle(st, b.tone.String());
  for (auto& l : splitBody(b.text)) out.push_back({std::move(l), s});
  return WithLabel(st, b.label, std::move(out));
}

}  // namespace

std::string PresentationRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  // Lets the class be called without a presentation. There is no loop, since the generic renderer
  // never comes back here.
  if (!opts || !opts->Presentation) {
    static const GenericRenderer generic;
    return generic.Render(st, width, opts);
  }
  View v = newView(st, width, opts);
  const sd::Presentation& p = *opts->Presentation;
  std::string title(base::utf8::TrimSpace(p.title));
  if (title.empty()) title = toolLabel(opts->ToolName);
  v.header = headerLine(v, title, p.subtitle);
  for (const auto& b : p.blocks) {
    // A failed call's result is drawn by the chrome; a block repeating it would show it twice.
    std::string_view block_text = base::utf8::TrimSpace(b.text);
    // An empty text would be found in every result, so the emptiness test keeps blocks that carry
    // only items, rows or an image reference.
    if (opts->IsError && !block_text.empty() &&
        opts->Result.find(block_text) != std::string::npos) {
      continue;
    }
    auto lines = BlockLines(*v.st, b);
    v.body.insert(v.body.end(), lines.begin(), lines.end());
    // Set only for image blocks that were drawn, since their placeholder line is then already in
    // the body.
    if (b.kind.String() == "image") v.skipImagePlaceholders = true;
  }
  // The raw result follows the blocks only when the card is expanded and the presentation says it
  // was shortened.
  if (opts->Expanded && p.truncated && !blank(opts->Result)) {
    v.body.push_back({"full output:", &v.st->Muted});
    for (auto& l : splitBody(opts->Result)) v.body.push_back({std::move(l)});
  }
  for (const auto& f : p.footer) v.footer.push_back({oneLine(f), &v.st->Muted});
  return v.render();
}

}  // namespace oru::ui::tui::chat::internal
