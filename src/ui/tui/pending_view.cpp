// A plain view of the transcript and composer: enough to follow a turn on screen until the
// screen package replaces it.
#include "platform/termui/text.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

Cmd UIModel::ApplyEvent(const st::EventEnvelope& ev) { return tui::ApplyEvent(*this, *this, ev); }

// Types without a branch of their own, such as "assistant", are shown as bare content. Every block
// ends in a blank line, and a tool without content shows its title alone.
std::string UIModel::RenderFullDocument() {
  std::string out;
  for (const auto& b : timeline.blocks) {
    if (b.type == "user") {
      out += "› " + b.content + "\n\n";
    } else if (b.type == "tool") {
      out += b.title + "\n" + (b.content.empty() ? "" : b.content + "\n") + "\n";
    } else if (b.type == "error") {
      out += "✗ " + b.content + "\n\n";
    } else {
      out += b.content + "\n\n";
    }
  }
  return out;
}

// Builds the bottom part first (status, composer, model line) and gives the transcript whatever
// height is left. It also records the transcript's row count in screen.total, so drawing changes
// the model.
platform::termui::View UIModel::View() {
  namespace tu = platform::termui;
  int w = std::max(width, 1);
  std::vector<std::string> rows;
  // Two columns are set aside for the indent added below, and the floor of 1 keeps the wrap width
  // positive on a tiny window.
  for (auto& line : tu::Wrap(RenderFullDocument(), std::max(w - 2, 1))) {
    rows.push_back("  " + line);
  }
  while (!rows.empty() && rows.back() == "  ") rows.pop_back();
  std::vector<std::string> bottom;
  std::string status_line;
  if (status.active) {
    static constexpr std::string_view kFrames[] = {"⢄", "⢂", "⢁", "⡁", "⡈", "⡐", "⡠"};
    // Each frame lasts two ticks and the cycle restarts after 14: tick 13 gives frame 6, tick 14
    // frame 0.
    status_line = std::string(kFrames[(run_anim_ticks / 2) % 7]) + " Working";
  }
  if (!toast_text.empty()) status_line += (status_line.empty() ? "" : " · ") + toast_text;
  // Pushed even when empty, so the composer does not jump by a row when a status or toast comes
  // and goes.
  bottom.push_back(tu::Truncate(status_line, w, "…"));
  // Two columns go to the prompt and one to a cursor behind a full row: at width 80 the text gets
  // 77 columns and the cursor reaches column 79, the last one.
  auto layout = LayoutComposer(composer.input, composer.cursor_pos, std::max(w - 3, 1));
  int cursor_y = 0, cursor_x = 0;
  int first = static_cast<int>(bottom.size());
  for (size_t i = 0; i < layout.rows.size(); ++i) {
    bottom.push_back((i == 0 ? "> " : "  ") + layout.rows[i].text);
  }
  // The last row is still the composer's here, because the model line is pushed later.
  if (composer.input.empty()) bottom.back() = "> " + composer.placeholder;
  cursor_y = first + layout.cursor_row;
  // cursor_col cuts the row by bytes; measuring the cut text turns it into screen columns, which
  // differ for multibyte and wide characters.
  cursor_x =
      2 + tu::StringWidth(
              std::string_view(layout.rows[layout.cursor_row].text).substr(0, layout.cursor_col));
  bottom.push_back(tu::Truncate(FormatCurrentModel(), w, "…"));
  int room = std::max(height - static_cast<int>(bottom.size()), 0);
  screen.total = static_cast<int>(rows.size());
  // With 100 rows and room for 21 the newest rows start at 79. A view that does not follow starts
  // at its own top, held within 0 to 79.
  int start = std::max(static_cast<int>(rows.size()) - room, 0);
  if (screen.initialized && !screen.follow) start = std::clamp(screen.top, 0, start);
  std::string content;
  int drawn = 0;
  for (int i = start; i < static_cast<int>(rows.size()) && drawn < room; ++i, ++drawn) {
    content += tu::Truncate(rows[static_cast<size_t>(i)], w, "…") + "\n";
  }
  // Blank rows fill up a short transcript, which keeps the composer at the bottom of the window.
  for (; drawn < room; ++drawn) content += "\n";
  for (size_t i = 0; i < bottom.size(); ++i) {
    content += bottom[i];
    // The last row gets no newline, as that would add a row beyond the window's height.
    if (i + 1 < bottom.size()) content += "\n";
  }
  tu::View v;
  v.content = std::move(content);
  v.alt_screen = true;
  v.mouse_mode = mouse_enabled ? tu::MouseMode::kCellMotion : tu::MouseMode::kNone;
  tu::Cursor c;
  c.x = std::min(cursor_x, w - 1);
  c.y = room + cursor_y;
  v.cursor = c;
  return v;
}

}  // namespace oru::ui::tui
