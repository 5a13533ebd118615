#include "testkit/vterm_screen.h"

#include <vterm.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace oru::testkit {

VtermScreen::VtermScreen(int cols, int rows) : cols_(cols), rows_(rows) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VtermScreen::Output, this);
  screen_ = vterm_obtain_screen(vt_);
  static VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      return VtermScreen::SetTermProp(static_cast<int>(prop), val, user);
    };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::Output(const char* s, size_t len, void* user) {
  auto* self = static_cast<VtermScreen*>(user);
  if (self->on_output_) {
    self->on_output_(std::string_view(s, len));
  } else {
    self->replies_.append(s, len);
  }
}

int VtermScreen::SetTermProp(int prop, void* v, void* user) {
  auto* self = static_cast<VtermScreen*>(user);
  auto* val = static_cast<VTermValue*>(v);
  switch (prop) {
    case VTERM_PROP_TITLE: self->title_ = val->string ? val->string : ""; break;
    case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = val->boolean; break;
    case VTERM_PROP_ALTSCREEN: self->alt_screen_ = val->boolean; break;
    default: break;
  }
  return 1;
}

void VtermScreen::Feed(std::string_view bytes) {
  // This libvterm prints an application program command (ESC _ ... ESC \) as text; terminals
  // ignore the ones they do not speak, so they are dropped here, also across writes.
  std::string kept;
  kept.reserve(bytes.size());
  for (char c : bytes) {
    switch (apc_) {
      case Apc::kNone:
        if (c == '\x1b') {
          apc_ = Apc::kEscape;
        } else {
          kept += c;
        }
        break;
      case Apc::kEscape:
        if (c == '_') {
          apc_ = Apc::kInside;
        } else {
          kept += '\x1b';
          if (c == '\x1b') break;  // a new escape: stay
          kept += c;
          apc_ = Apc::kNone;
        }
        break;
      case Apc::kInside:
        if (c == '\x1b') apc_ = Apc::kInsideEscape;
        break;
      case Apc::kInsideEscape:
        apc_ = c == '\\' ? Apc::kNone : (c == '\x1b' ? Apc::kInsideEscape : Apc::kInside);
        break;
    }
  }
  // This libvterm turns a character cut after its second byte into U+FFFD and loses a title
  // cut by the end of a write, where a terminal waits for the rest: what was cut waits here, as
  // does a cut synchronized-update mark.
  constexpr std::string_view kSyncMark = "\x1b[?2026";  // then 'h' to begin, 'l' to end
  kept.insert(0, tail_);
  size_t cut = kept.size();
  size_t lead = kept.size();
  while (lead > 0 && kept.size() - lead < 4 &&
         (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(kept[lead - 1]);
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > 1 && kept.size() - (lead - 1) < need) cut = lead - 1;
  }
  for (size_t n = std::min(kSyncMark.size(), cut); n > 0; --n) {
    if (std::string_view(kept).substr(0, cut).ends_with(kSyncMark.substr(0, n))) {
      cut -= n;
      break;
    }
  }
  if (size_t osc = kept.rfind("\x1b]"); osc != std::string::npos &&
                                        kept.find('\x07', osc) == std::string::npos &&
                                        kept.find("\x1b\\", osc) == std::string::npos) {
    cut = std::min(cut, osc);
  }
  tail_ = kept.substr(cut);
  kept.resize(cut);
  std::string_view rest = kept;
  for (size_t at = rest.find(kSyncMark); at != std::string_view::npos; at = rest.find(kSyncMark)) {
    const size_t end = at + kSyncMark.size() + 1;
    const char mode = end <= rest.size() ? rest[end - 1] : 0;
    writeToVterm(rest.substr(0, std::min(end, rest.size())));
    rest.remove_prefix(std::min(end, rest.size()));
    if (mode == 'h' && !syncing_) {
      syncing_ = true;
      // Nobody reads the screen within this write: an update it also ends needs no frame.
      if (rest.find("\x1b[?2026l") == std::string_view::npos) {
        Frame f;
        f.cols = cols_;
        f.rows = rows_;
        f.cells.reserve(static_cast<size_t>(cols_) * rows_);
        for (int r = 0; r < rows_; ++r) {
          for (int c = 0; c < cols_; ++c) f.cells.push_back(liveCell(c, r));
        }
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        f.cursor_row = pos.row;
        f.cursor_col = pos.col;
        f.cursor_visible = cursor_visible_;
        f.alt_screen = alt_screen_;
        f.title = title_;
        frame_ = std::move(f);
        frame_since_ = std::chrono::steady_clock::now();
      }
    } else if (mode == 'l') {
      syncing_ = false;
      frame_.reset();
    }
  }
  writeToVterm(rest);
}

void VtermScreen::writeToVterm(std::string_view bytes) {
  if (bytes.empty()) return;
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

const VtermScreen::Frame* VtermScreen::held() const {
  if (!frame_ || std::chrono::steady_clock::now() - frame_since_ >= sync_hold_) return nullptr;
  return &*frame_;
}

void VtermScreen::Resize(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows, cols);
}

VtermScreen::CellInfo VtermScreen::Cell(int col, int row) const { return cellOf(held(), col, row); }

VtermScreen::CellInfo VtermScreen::cellOf(const Frame* frame, int col, int row) const {
  if (!frame) return liveCell(col, row);
  if (col < 0 || row < 0 || col >= frame->cols || row >= frame->rows) return CellInfo{};
  return frame->cells[static_cast<size_t>(row) * frame->cols + col];
}

VtermScreen::CellInfo VtermScreen::liveCell(int col, int row) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
  CellInfo out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
    base::AppendRune(out.text, static_cast<char32_t>(c.chars[i]));
  }
  out.width = c.width;
  out.bold = c.attrs.bold;
  out.italic = c.attrs.italic;
  out.reverse = c.attrs.reverse;
  out.strike = c.attrs.strike;
  out.underline = c.attrs.underline;
  out.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
  out.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
  auto rgb = [&](VTermColor color, uint8_t& r, uint8_t& g, uint8_t& b) {
    vterm_screen_convert_color_to_rgb(screen_, &color);
    r = color.rgb.red;
    g = color.rgb.green;
    b = color.rgb.blue;
  };
  rgb(c.fg, out.fg_r, out.fg_g, out.fg_b);
  rgb(c.bg, out.bg_r, out.bg_g, out.bg_b);
  return out;
}

std::string VtermScreen::Row(int row) const { return rowOf(held(), row); }

std::string VtermScreen::rowOf(const Frame* frame, int row) const {
  std::string out;
  for (int col = 0; col < cols_; ++col) {
    CellInfo c = cellOf(frame, col, row);
    if (col > 0 && cellOf(frame, col - 1, row).width == 2) continue;
    out += c.text.empty() ? " " : c.text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VtermScreen::Text() const {
  const Frame* frame = held();
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    if (r) out += '\n';
    out += rowOf(frame, r);
  }
  return out;
}

int VtermScreen::CursorRow() const {
  if (const Frame* f = held()) return f->cursor_row;
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row;
}

int VtermScreen::CursorCol() const {
  if (const Frame* f = held()) return f->cursor_col;
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col;
}

bool VtermScreen::CursorVisible() const {
  const Frame* f = held();
  return f ? f->cursor_visible : cursor_visible_;
}

bool VtermScreen::AltScreen() const {
  const Frame* f = held();
  return f ? f->alt_screen : alt_screen_;
}

const std::string& VtermScreen::Title() const {
  const Frame* f = held();
  return f ? f->title : title_;
}

static VTermModifier Mods(int mod) {
  int m = 0;
  if (mod & 1) m |= VTERM_MOD_SHIFT;
  if (mod & 2) m |= VTERM_MOD_ALT;
  if (mod & 4) m |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(m);
}

void VtermScreen::TypeChar(uint32_t c, int mod) { vterm_keyboard_unichar(vt_, c, Mods(mod)); }

void VtermScreen::TypeKey(int key, int mod) {
  vterm_keyboard_key(vt_, static_cast<VTermKey>(key), Mods(mod));
}

void VtermScreen::Paste(std::string_view text) {
  vterm_keyboard_start_paste(vt_);
  Output(text.data(), text.size(), this);
  vterm_keyboard_end_paste(vt_);
}

}  // namespace oru::testkit
