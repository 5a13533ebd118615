#include "platform/termui/view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/utf8.h"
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

// Runs of control characters become one blank; trimmed; cut at a character boundary.
std::string StatusText(std::string_view s, size_t max) {
  std::string valid = base::ToValidUtf8(s), out;
  bool in_run = false;
  for (size_t i = 0; i < valid.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(valid, i, &w);
    w = std::max<size_t>(w, 1);
    bool control = r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f);
    if (control) {
      if (!in_run) out += ' ';
    } else {
      out.append(valid, i, w);
    }
    in_run = control;
    i += w;
  }
  size_t b = out.find_first_not_of(' '), e = out.find_last_not_of(' ');
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  return std::string(base::CutUtf8(out, max));
}

bool SafeApp(std::string_view app) {
  if (app.empty() || app.size() > 32) return false;
  for (char c : app) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Fields that reach the terminal as written must not end the sequence early.
std::string StatusField(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ':' && c != ';' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

}  // namespace

std::string EncodeProgramStatus(const std::optional<ProgramStatus>& prev,
                                const std::optional<ProgramStatus>& next) {
  std::string out;
  if (prev && (!next || prev->id != next->id)) {
    out += "\x1b]7501;state=clear:id=" + StatusField(prev->id) + "\x07";
  }
  if (!next) return out;
  const ProgramStatus& s = *next;
  out += "\x1b]7501;state=" + StatusField(s.state) + ":id=" + StatusField(s.id);
  if (s.state == "blocked" && (s.kind == "question" || s.kind == "permission" || s.kind == "auth")) {
    out += ":kind=" + s.kind;
  }
  if (SafeApp(s.app)) out += ":app=" + s.app;
  out += ":title=" + base::Base64Encode(StatusText(s.title, 192));
  out += ":msg=" + base::Base64Encode(StatusText(s.message, 2048));
  return out + "\x07";
}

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

  if (prev.program_status != v.program_status) {
    out += EncodeProgramStatus(prev.program_status, v.program_status);
  }

  // Rows: only those that differ from what the terminal shows, each drawn as CellBuffer's
  // SetContent draws it (the style runs on from the line above).
  if (clear_) {
    out += "\x1b[H\x1b[2J";
    rows_.assign(static_cast<size_t>(height_), std::string());
    lines_.assign(static_cast<size_t>(height_), Line{"\n", {}, {}});  // no line is "\n"
  }
  CellBuffer buf(width_, 1);
  std::string_view content = v.content;
  bool more = !content.empty();
  Style style;
  bool hid_cursor = false;
  for (int y = 0; y < height_; ++y) {
    std::string_view line;
    if (more) {
      const size_t nl = content.find('\n');
      line = content.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      more = nl != std::string_view::npos;
      if (more) content.remove_prefix(nl + 1);
    }
    Line& drawn = lines_[static_cast<size_t>(y)];
    if (drawn.text == line && drawn.in == style) {
      style = drawn.out;
      continue;
    }
    drawn.text.assign(line);
    drawn.in = style;
    buf.Clear();
    style = buf.SetString(0, 0, line, style);
    drawn.out = style;
    int used = 0;
    std::string row = buf.Row(0, &used);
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
  if (v.program_status) out += EncodeProgramStatus(v.program_status, std::nullopt);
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
