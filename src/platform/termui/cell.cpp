/*
 * Draws styled text into a grid of character cells and turns its rows back into text with escape
 * sequences. SetContent cuts the content into lines, SetString splits a line into tokens, ApplySgr
 * changes the running style and Put stores the clusters; Row goes the other way and asks SgrFor
 * for a sequence where the style changes. A wide character takes two cells, one of width 2 with
 * the text and an empty one of width 0 to its right, and Put keeps such pairs whole.
 */
#include "platform/termui/cell.h"

#include <algorithm>
#include <charconv>

#include "platform/termui/text.h"

namespace oru::platform::termui {
namespace {

// Reads an extended colour (38/48/58 forms) starting at params[i]; advances i past it.
bool ExtendedColor(const Token& t, size_t& i, Color& out) {
  // On success i is left on the last parameter used, and the caller's loop steps past it: for
  // 38;5;208 it goes from 0 to 2.
  size_t j = i + 1;
  int32_t mode = t.Param(j, -1);
  if (mode == 5 && j + 1 < t.nparams) {
    // Clamped before the cast, so that 300 becomes 255 and does not wrap to 44.
    out = Color::Indexed(static_cast<uint8_t>(std::clamp(t.Param(j + 1, 0), 0, 255)));
    i = j + 1;
    return true;
  }
  if (mode == 2) {
    // The colon form may hold a colour-space id before r:g:b.
    size_t k = j + 1;
    // 38:2::10:20:30 has an empty id at k = 2 and a sub-parameter at k + 3 = 5, so red is read
    // from 3. 38:2:10:20:30 has no index 5, and 38;2;10;20;30;1 has no colons, so both read red
    // from 2.
    if (k + 3 < t.nparams && t.sub[k] && t.sub[k + 3]) ++k;
    if (k + 2 < t.nparams) {
      auto c = [&](size_t n) { return static_cast<uint8_t>(std::clamp(t.Param(n, 0), 0, 255)); };
      out = Color::Rgb(c(k), c(k + 1), c(k + 2));
      i = k + 2;
      return true;
    }
  }
  // With an unknown mode or too few values it is unclear where the colour ends, so the rest of the
  // sequence is skipped instead of being read as attributes; out stays as it was.
  i = t.nparams;
  return false;
}

// ";n" appended: SGR strings are made for every styled piece, fmt's temporaries cost more than
// the digits.
void AppendParam(std::string& out, uint32_t n) {
  // A 32-bit number has at most 10 digits, so to_chars cannot run out of room.
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out += ';';
  out.append(buf, r.ptr);
}

// base is 30 for the foreground and 40 for the background. With 30, index 1 gives 31, index 9
// gives 30 + 60 + 1 = 91 and index 208 gives 38;5;208. The default colour adds nothing, which
// relies on the reset that SgrFor puts in front.
void AppendColor(std::string& out, const Color& c, int base) {
  switch (c.kind) {
    case Color::Kind::kDefault: return;
    case Color::Kind::kIndexed:
      if (c.value < 8) {
        AppendParam(out, static_cast<uint32_t>(base) + c.value);
      } else if (c.value < 16) {
        AppendParam(out, static_cast<uint32_t>(base) + 60 + c.value - 8);
      } else {
        AppendParam(out, static_cast<uint32_t>(base) + 8);
        AppendParam(out, 5);
        AppendParam(out, c.value);
      }
      return;
    case Color::Kind::kRgb:
      AppendParam(out, static_cast<uint32_t>(base) + 8);
      AppendParam(out, 2);
      AppendParam(out, c.value >> 16);
      AppendParam(out, (c.value >> 8) & 0xff);
      AppendParam(out, c.value & 0xff);
      return;
  }
}

}  // namespace

void ApplySgr(Style& s, const Token& t) {
  if (t.nparams == 0) {
    s = Style{};
    return;
  }
  for (size_t i = 0; i < t.nparams; ++i) {
    if (t.sub[i]) continue;  // sub-parameters belong to the parameter before
    // An empty parameter counts as 0, so ESC[;1m resets first and then sets bold.
    int32_t p = t.Param(i, 0);
    switch (p) {
      case 0: s = Style{}; break;
      case 1: s.attrs |= kBold; break;
      case 2: s.attrs |= kFaint; break;
      case 3: s.attrs |= kItalic; break;
      case 4:
        // 4:0 switches the underline off; other forms such as 4:3 draw the one underline there is.
        // The sub-parameter itself is skipped at the top of the next round.
        if (i + 1 < t.nparams && t.sub[i + 1] && t.Param(i + 1, 1) == 0) {
          s.attrs &= ~kUnderline;
        } else {
          s.attrs |= kUnderline;
        }
        break;
      case 7: s.attrs |= kReverse; break;
      case 9: s.attrs |= kStrikethrough; break;
      case 21: s.attrs |= kUnderline; break;
      case 22: s.attrs &= ~(kBold | kFaint); break;
      case 23: s.attrs &= ~kItalic; break;
      case 24: s.attrs &= ~kUnderline; break;
      case 27: s.attrs &= ~kReverse; break;
      case 29: s.attrs &= ~kStrikethrough; break;
      case 38: ExtendedColor(t, i, s.fg); break;
      case 39: s.fg = Color{}; break;
      case 48: ExtendedColor(t, i, s.bg); break;
      case 49: s.bg = Color{}; break;
      // The underline colour is not kept, but its values must be consumed: in 58;5;1 the 1 would
      // otherwise turn on bold.
      case 58: {
        Color ignored;
        ExtendedColor(t, i, ignored);
        break;
      }
      default:
        if (p >= 30 && p <= 37)
          s.fg = Color::Indexed(static_cast<uint8_t>(p - 30));
        else if (p >= 40 && p <= 47)
          s.bg = Color::Indexed(static_cast<uint8_t>(p - 40));
        else if (p >= 90 && p <= 97)
          s.fg = Color::Indexed(static_cast<uint8_t>(p - 90 + 8));
        else if (p >= 100 && p <= 107)
          s.bg = Color::Indexed(static_cast<uint8_t>(p - 100 + 8));
        break;
    }
  }
}

// Starts with a reset, so the result holds the whole style and does not depend on what was active
// before. Bold with foreground index 1 gives ESC[0;1;31m.
std::string SgrFor(const Style& to) {
  std::string out = "\x1b[0";
  // Entry b is the code for attribute bit b, so the table has to follow the order of the bits.
  static constexpr uint32_t kCodes[] = {1, 2, 3, 4, 7, 9};
  for (int b = 0; b < 6; ++b) {
    if (to.attrs & (1 << b)) AppendParam(out, kCodes[b]);
  }
  AppendColor(out, to.fg, 30);
  AppendColor(out, to.bg, 40);
  out += 'm';
  return out;
}

// Negative sizes count as 0. The cell count is taken from width_ and height_, so these must be
// declared before cells_.
CellBuffer::CellBuffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<size_t>(width_ * height_)) {}

void CellBuffer::Clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// Checks no bounds for the new text: the caller makes sure that x to x + w - 1 lies inside the
// row. The old width of the cell must be looked at before it is overwritten.
void CellBuffer::Put(int x, int y, std::string_view g, int w, const Style& style) {
  // Overwriting half of a wide cell blanks its other half.
  Cell& c = Mut(x, y);
  if (c.width == 0 && x > 0) Mut(x - 1, y) = Cell{" ", 1, Mut(x - 1, y).style};
  if (c.width == 2 && x + 1 < width_) Mut(x + 1, y) = Cell{" ", 1, c.style};
  c.text.assign(g);
  c.width = static_cast<uint8_t>(w);
  c.style = style;
  if (w == 2) {
    Cell& right = Mut(x + 1, y);
    // The right half may land on the start of another wide character: with one at columns 3 and 4,
    // a wide one put at 2 leaves 4 without its left half, so 4 becomes a space.
    if (right.width == 2 && x + 2 < width_) Mut(x + 2, y) = Cell{" ", 1, right.style};
    right = Cell{"", 0, style};
  }
}

// Text outside the buffer is clipped, but x still advances, so what follows keeps its column. The
// style in force at the end is returned so that the next line can go on with it.
Style CellBuffer::SetString(int x0, int y, std::string_view s, Style style) {
  int x = x0;
  Token tok;
  while (!s.empty()) {
    // at_end is true because s is all there is: an unfinished sequence is then consumed too, and
    // the loop moves on.
    size_t n = ScanToken(s, true, tok);
    switch (tok.kind) {
      case TokenKind::kText:
        for (size_t i = 0; i < tok.raw.size();) {
          // Plain ASCII followed by ASCII is a cluster of its own: no table lookups.
          if (static_cast<unsigned char>(tok.raw[i]) < 0x80 &&
              (i + 1 == tok.raw.size() || static_cast<unsigned char>(tok.raw[i + 1]) < 0x80)) {
            if (y >= 0 && y < height_ && x >= 0 && x < width_)
              Put(x, y, tok.raw.substr(i, 1), 1, style);
            ++x;
            ++i;
            continue;
          }
          size_t end = NextGrapheme(tok.raw, i);
          std::string_view g = tok.raw.substr(i, end - i);
          int w = GraphemeWidth(g);
          i = end;
          if (w == 0) {
            // A lone combining mark has no cell to join; it is dropped.
            continue;
          }
          // A wide cluster needs both columns; in the last one it is left out whole.
          if (y >= 0 && y < height_ && x >= 0 && x + w <= width_) Put(x, y, g, w, style);
          x += w;
        }
        break;
      case TokenKind::kInvalid:
        if (y >= 0 && y < height_ && x >= 0 && x < width_) Put(x, y, "\xef\xbf\xbd", 1, style);
        ++x;
        break;
      case TokenKind::kCsi:
        // With a prefix or an intermediate byte, a final m is a different command and must not
        // touch the style.
        if (tok.final == 'm' && tok.prefix == 0 && tok.intermediate == 0) ApplySgr(style, tok);
        break;
      case TokenKind::kControl:
        if (tok.raw == "\n") {
          ++y;
          x = x0;
        } else if (tok.raw == "\t") {
          // Tab stops are counted from column 0 of the buffer and not from x0: 3 goes to 8, and 8
          // to 16. The cells passed over keep their content.
          x = (x / 8 + 1) * 8;
        }
        break;
      default: break;
    }
    s.remove_prefix(n);
  }
  return style;
}

void CellBuffer::SetContent(std::string_view content) {
  Clear();
  Style style;
  // Lines beyond the height are dropped, and rows without a line stay blank from Clear.
  for (int y = 0; y < height_ && !content.empty(); ++y) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    style = SetString(0, y, line, style);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

// Trailing blanks are cut only in the default style, since a space with a background or underline
// can be seen. used, which may be null, receives the columns left and not the bytes.
std::string CellBuffer::Row(int y, int* used) const {
  int end = width_;
  while (end > 0) {
    const Cell& c = At(end - 1, y);
    if (!(c.text == " " && c.style == Style{})) break;
    --end;
  }
  if (used) *used = end;
  std::string out;
  Style cur;
  for (int x = 0; x < end; ++x) {
    const Cell& c = At(x, y);
    // The right half of a wide character is already covered by the text of the cell before it.
    if (c.width == 0) continue;
    if (c.style != cur) {
      out += SgrFor(c.style);
      cur = c.style;
    }
    out += c.text;
  }
  // Ends the row in the default style, so that its colours do not run into what is written next.
  if (cur != Style{}) out += "\x1b[m";
  return out;
}

}  // namespace oru::platform::termui
