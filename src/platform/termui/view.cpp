#include "platform/termui/view.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/termui/ansi.h"
#include "platform/termui/cell.h"

namespace oru::platform::termui {
namespace {

std::string ColorSpec(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// Text put inside an OSC: no escape or control may end it early.
std::string OscSafe(std::string_view s) {
  std::string out = StripEscapes(s);
  std::erase_if(out, [](char c) { return c == '\n' || c == '\t'; });
  return out;
}

void MouseModes(std::string& out, MouseMode from, MouseMode to) {
  if (from == to) return;
  if (from == MouseMode::kCellMotion) out += "\x1b[?1002l";
  if (from == MouseMode::kAllMotion) out += "\x1b[?1003l";
  if (to == MouseMode::kCellMotion) out += "\x1b[?1002h";
  if (to == MouseMode::kAllMotion) out += "\x1b[?1003h";
  if (to == MouseMode::kNone) out += "\x1b[?1006l";
  if (from == MouseMode::kNone) out += "\x1b[?1006h";
}

int CursorStyle(const Cursor& c) {
  int base = c.shape == Cursor::Shape::kBlock ? 1 : c.shape == Cursor::Shape::kUnderline ? 3 : 5;
  return c.blink ? base : base + 1;
}

}  // namespace

FrameEncoder::FrameEncoder(int width, int height)
    : width_(std::max(width, 1)), height_(std::max(height, 1)) {}

void FrameEncoder::Resize(int width, int height) {
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  clear_ = true;
}

void FrameEncoder::Invalidate() {
  valid_ = false;
  clear_ = true;
}

std::string FrameEncoder::Encode(const View& v) {
  std::string out;
  const View* last = valid_ ? &last_ : nullptr;
  static const View kNone;
  const View& prev = last ? *last : kNone;

  if (!last || prev.alt_screen != v.alt_screen) {
    out += v.alt_screen ? "\x1b[?1049h" : (last ? "\x1b[?1049l" : "");
    clear_ = true;
  }
  if (!last || prev.disable_bracketed_paste != v.disable_bracketed_paste) {
    out += v.disable_bracketed_paste ? "\x1b[?2004l" : "\x1b[?2004h";
  }
  if (!last || prev.report_focus != v.report_focus) {
    if (v.report_focus || last) out += v.report_focus ? "\x1b[?1004h" : "\x1b[?1004l";
  }
  MouseModes(out, prev.mouse_mode, v.mouse_mode);
  if (prev.keyboard_enhancements != v.keyboard_enhancements) {
    if (prev.keyboard_enhancements) out += "\x1b[<u";
    if (v.keyboard_enhancements) out += fmt::format("\x1b[>{}u", v.keyboard_enhancements);
  }
  if (prev.window_title != v.window_title) {
    out += fmt::format("\x1b]2;{}\x07", OscSafe(v.window_title));
  }
  if (prev.background_color != v.background_color) {
    out += v.background_color ? fmt::format("\x1b]11;{}\x07", ColorSpec(*v.background_color))
                              : std::string("\x1b]111\x07");
  }
  if (prev.foreground_color != v.foreground_color) {
    out += v.foreground_color ? fmt::format("\x1b]10;{}\x07", ColorSpec(*v.foreground_color))
                              : std::string("\x1b]110\x07");
  }
  if (prev.progress_bar != v.progress_bar) {
    ProgressBar p = v.progress_bar.value_or(ProgressBar{});
    out +=
        fmt::format("\x1b]9;4;{};{}\x07", static_cast<int>(p.state), std::clamp(p.value, 0, 100));
  }

  // Rows: only those that differ from what the terminal shows.
  CellBuffer buf(width_, height_);
  buf.SetContent(v.content);
  if (clear_) {
    out += "\x1b[H\x1b[2J";
    rows_.assign(static_cast<size_t>(height_), std::string());
  }
  bool hid_cursor = false;
  for (int y = 0; y < height_; ++y) {
    int used = 0;
    std::string row = buf.Row(y, &used);
    auto& old = rows_[static_cast<size_t>(y)];
    if (row == old) continue;
    if (!hid_cursor && prev.cursor) {
      out += "\x1b[?25l";
      hid_cursor = true;
    }
    out += fmt::format("\x1b[{};1H", y + 1);
    out += row;
    // A row as wide as the screen leaves the cursor in the last column; erasing there would
    // take the last cell.
    if (used < width_) out += "\x1b[K";
    old = std::move(row);
  }
  clear_ = false;

  if (v.cursor) {
    const Cursor& c = *v.cursor;
    if (!prev.cursor || prev.cursor->shape != c.shape || prev.cursor->blink != c.blink) {
      out += fmt::format("\x1b[{} q", CursorStyle(c));
    }
    if (!prev.cursor || prev.cursor->color != c.color) {
      out += c.color ? fmt::format("\x1b]12;{}\x07", ColorSpec(*c.color))
                     : std::string("\x1b]112\x07");
    }
    if (!prev.cursor || hid_cursor || out.size() > 0 || prev.cursor->x != c.x ||
        prev.cursor->y != c.y) {
      out += fmt::format("\x1b[{};{}H", std::clamp(c.y, 0, height_ - 1) + 1,
                         std::clamp(c.x, 0, width_ - 1) + 1);
    }
    if (!prev.cursor || hid_cursor) out += "\x1b[?25h";
  } else if (prev.cursor || !last) {
    out += "\x1b[?25l";
  }
  if (!out.empty()) out = "\x1b[?2026h" + out + "\x1b[?2026l";
  last_ = v;
  last_.content.clear();
  valid_ = true;
  return out;
}

std::string FrameEncoder::Restore() {
  std::string out = "\x1b[0m";
  if (!valid_) return out + "\x1b[?25h";
  const View& v = last_;
  MouseModes(out, v.mouse_mode, MouseMode::kNone);
  if (v.report_focus) out += "\x1b[?1004l";
  if (!v.disable_bracketed_paste) out += "\x1b[?2004l";
  if (v.keyboard_enhancements) out += "\x1b[<u";
  if (v.progress_bar) out += "\x1b]9;4;0;0\x07";
  if (v.background_color) out += "\x1b]111\x07";
  if (v.foreground_color) out += "\x1b]110\x07";
  if (v.cursor) out += "\x1b[0 q\x1b]112\x07";
  if (v.alt_screen) {
    out += "\x1b[?1049l";
  } else {
    out += fmt::format("\x1b[{};1H\r\n", height_);
  }
  out += "\x1b[?25h";
  valid_ = false;
  clear_ = true;
  last_ = View{};
  return out;
}

}  // namespace oru::platform::termui
