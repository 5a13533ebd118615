#include "platform/termui/text.h"

#include <utf8proc.h>

#include "platform/termui/ansi.h"

namespace oru::platform::termui {
namespace {

char32_t Decode(std::string_view s, size_t i, size_t* n) {
  utf8proc_int32_t cp = 0xfffd;
  auto r = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  *n = r > 0 ? static_cast<size_t>(r) : 1;
  return r > 0 ? static_cast<char32_t>(cp) : 0xfffd;
}

// Walks s calling on_text(cluster, width) for every cluster and on_escape(raw) for every escape
// or control; invalid bytes become U+FFFD clusters.
template <typename OnText, typename OnEscape>
void Walk(std::string_view s, OnText on_text, OnEscape on_escape) {
  Token tok;
  while (!s.empty()) {
    size_t n = ScanToken(s, true, tok);
    if (tok.kind == TokenKind::kText) {
      std::string_view run = tok.raw;
      for (size_t i = 0; i < run.size();) {
        size_t end = NextGrapheme(run, i);
        std::string_view g = run.substr(i, end - i);
        if (!on_text(g, GraphemeWidth(g))) return;
        i = end;
      }
    } else if (tok.kind == TokenKind::kInvalid) {
      if (!on_text(std::string_view("\xef\xbf\xbd"), 1)) return;
    } else {
      on_escape(tok.raw);
    }
    s.remove_prefix(n);
  }
}

}  // namespace

size_t NextGrapheme(std::string_view s, size_t i) {
  // Two printable ASCII characters always break apart; nothing in the tables is needed.
  auto printable = [](char c) { return c >= 0x20 && c <= 0x7e; };
  if (printable(s[i]) && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    return i + 1;
  }
  size_t n;
  char32_t prev = Decode(s, i, &n);
  i += n;
  utf8proc_int32_t state = 0;
  while (i < s.size()) {
    char32_t cp = Decode(s, i, &n);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(cp), &state)) {
      break;
    }
    prev = cp;
    i += n;
  }
  return i;
}

int GraphemeWidth(std::string_view g) {
  if (g.size() == 1 && g[0] >= 0x20 && g[0] <= 0x7e) return 1;
  int width = 0;
  bool emoji_presentation = false;
  for (size_t i = 0; i < g.size();) {
    size_t n;
    char32_t cp = Decode(g, i, &n);
    if (cp == 0xfe0f) emoji_presentation = true;
    if (width == 0) width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    i += n;
  }
  if (emoji_presentation && width == 1) width = 2;
  return width > 2 ? 2 : width;
}

namespace {

// Cells of the one token at the start of s, which it consumes.
int TokenWidth(std::string_view& s) {
  Token tok;
  size_t n = ScanToken(s, true, tok);
  int w = 0;
  if (tok.kind == TokenKind::kText) {
    std::string_view run = tok.raw;
    // A text token holds no controls: in plain ASCII every byte is one cell.
    bool ascii = true;
    for (char c : run) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      w = static_cast<int>(run.size());
    } else {
      for (size_t i = 0; i < run.size();) {
        size_t end = NextGrapheme(run, i);
        w += GraphemeWidth(run.substr(i, end - i));
        i = end;
      }
    }
  } else if (tok.kind == TokenKind::kInvalid) {
    w = 1;  // shown as U+FFFD
  }
  s.remove_prefix(n);
  return w;
}

// The length of the well-formed CSI sequence at the start of s (ESC [ prefix? [0-9;:]*
// intermediates* final), 0 when there is none: what the scanner reads as one CSI token.
size_t PlainCsi(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t i = 2;
  if (s[i] == '<' || s[i] == '=' || s[i] == '>' || s[i] == '?') ++i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == ':')) ++i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7e) return i + 1;
  return 0;
}

}  // namespace

int StringWidth(std::string_view s) {
  // Styled text is mostly printable ASCII and SGR sequences: both are read here byte by byte,
  // everything else one token at a time through the scanner.
  int w = 0;
  bool after_ascii = false;  // the byte before is printable ASCII text
  while (!s.empty()) {
    size_t run = 0;
    while (run < s.size() && static_cast<unsigned char>(s[run] - 0x20) < 0x5f) ++run;
    if (run > 0) {
      w += static_cast<int>(run);
      s.remove_prefix(run);
      after_ascii = true;
      continue;
    }
    auto c = static_cast<unsigned char>(s[0]);
    if (size_t n = PlainCsi(s)) {
      s.remove_prefix(n);
      after_ascii = false;
      continue;
    }
    if (c >= 0x80 && after_ascii) {
      // A non-ASCII mark may join the character before it into one cluster: measure that
      // character again as part of the run.
      s = std::string_view(s.data() - 1, s.size() + 1);
      --w;
    }
    w += TokenWidth(s);
    after_ascii = false;
  }
  return w;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (StringWidth(s) <= width) return std::string(s);
  int room = width - StringWidth(tail);
  std::string out;
  int w = 0;
  bool cut = false;
  Walk(
      s,
      [&](std::string_view g, int cw) {
        if (!cut && w + cw <= room) {
          out.append(g);
          w += cw;
        } else if (!cut) {
          cut = true;
          if (room >= 0) out.append(tail);
        }
        return true;
      },
      [&](std::string_view raw) {
        if (raw.size() > 1) out.append(raw);
      });
  return out;
}

std::string Cut(std::string_view s, int left, int right) {
  std::string out;
  int w = 0;
  Walk(
      s,
      [&](std::string_view g, int cw) {
        if (w >= left && w + cw <= right) out.append(g);
        w += cw;
        return w < right;
      },
      [&](std::string_view raw) {
        if (raw.size() > 1) out.append(raw);
      });
  return out;
}

namespace {

// Whether Wrap would give s back as its one line: ASCII text no wider than width, and only
// sequences Wrap keeps as they are (no control it drops, no line break, no invalid byte).
bool WrapsToItself(std::string_view s, int width) {
  Token tok;
  size_t cells = 0;
  while (!s.empty()) {
    size_t n = ScanToken(s, true, tok);
    if (tok.kind == TokenKind::kText) {
      for (char c : tok.raw) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
      cells += tok.raw.size();
      if (cells > static_cast<size_t>(width)) return false;
    } else if (tok.kind == TokenKind::kInvalid || tok.raw.size() < 2) {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view s, int width) {
  if (width < 1) width = 1;
  // Most lines of text already wrapped once fit: no walk by graphemes for them.
  if (WrapsToItself(s, width)) return {std::string(s)};
  std::vector<std::string> lines(1);
  int w = 0;
  // Where the last space of the current line ends, to break the word after it.
  size_t break_at = std::string::npos;
  int width_at_break = 0;
  Walk(
      s,
      [&](std::string_view g, int cw) {
        std::string& line = lines.back();
        if (w + cw > width && w > 0) {
          if (g == " ") {
            lines.emplace_back();
            w = 0;
            break_at = std::string::npos;
            return true;
          }
          if (break_at != std::string::npos) {
            std::string rest = line.substr(break_at);
            line.resize(break_at - 1);  // the space itself goes
            lines.push_back(std::move(rest));
            w -= width_at_break;
          } else {
            lines.emplace_back();
            w = 0;
          }
          break_at = std::string::npos;
        }
        lines.back().append(g);
        w += cw;
        if (g == " ") {
          break_at = lines.back().size();
          width_at_break = w;
        }
        return true;
      },
      [&](std::string_view raw) {
        if (raw == "\n") {
          lines.emplace_back();
          w = 0;
          break_at = std::string::npos;
        } else if (raw.size() > 1) {
          lines.back().append(raw);
        }
      });
  return lines;
}

}  // namespace oru::platform::termui
