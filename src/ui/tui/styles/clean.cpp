#include "ui/tui/styles/clean.h"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/termui/ansi.h"

namespace oru::ui::tui::styles {
namespace termui = platform::termui;
using termui::Rgb;
using termui::Token;
using termui::TokenKind;

namespace {

bool IsSgr(const Token& t) {
  return t.kind == TokenKind::kCsi && t.final == 'm' && t.prefix == 0 && t.intermediate == 0;
}

bool IsHyperlink(const Token& t) {
  return t.kind == TokenKind::kOsc && (t.data == "8" || t.data.starts_with("8;"));
}

// A C1 control (written as UTF-8) or a lone ESC: either could start a sequence in the terminal.
bool IsEscapeControl(const Token& t) {
  return t.kind == TokenKind::kControl && (t.raw == "\x1b" || t.raw.size() == 2);
}

// Where plain text ends: at the next of a few stop bytes, found with memchr (its positions kept
// until passed), or at the next byte that is not printable ASCII.
class Stops {
 public:
  explicit constexpr Stops(std::string_view bytes) : bytes_(bytes) {}
  static constexpr Stops NotPlainAscii() {
    Stops s("");
    s.not_plain_ = true;
    return s;
  }

  bool IsStop(char c) const {
    auto b = static_cast<unsigned char>(c);
    if (not_plain_) return b < 0x20 || b >= 0x7f;
    for (char b : bytes_) {
      if (b == c) return true;
    }
    return false;
  }

  // Walks the tokens of s. Bytes up to the next stop are handed over as one text token
  // without decoding them: the callers treat them all alike.
  template <typename F>
  void Walk(std::string_view s, F&& f) const {
    std::array<size_t, 4> next{};
    next.fill(0);
    auto find_stop = [&](size_t from) {
      if (not_plain_) {
        size_t i = from;
        // Eight bytes at a time: a byte below 0x20 or above 0x7e sets its top bit here.
        for (; i + 8 <= s.size(); i += 8) {
          uint64_t w;
          std::memcpy(&w, s.data() + i, 8);
          constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
          uint64_t low = (w - kOnes * 0x20) & ~w;
          uint64_t high = w | (w + kOnes);
          if ((low | high) & kHigh) break;
        }
        while (i < s.size() && !IsStop(s[i])) ++i;
        return i;
      }
      size_t best = s.size();
      for (size_t k = 0; k < bytes_.size(); ++k) {
        if (next[k] < from) {
          const void* hit = std::memchr(s.data() + from, bytes_[k], s.size() - from);
          next[k] = hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
        }
        best = std::min(best, next[k]);
      }
      return best;
    };
    Token tok;
    size_t pos = 0;
    while (pos < s.size()) {
      if (!IsStop(s[pos])) {
        size_t end = find_stop(pos + 1);
        tok.Reset();
        tok.kind = TokenKind::kText;
        tok.raw = s.substr(pos, end - pos);
        f(tok);
        pos = end;
        continue;
      }
      size_t n = termui::ScanToken(s.substr(pos), true, tok);
      f(tok);
      pos += n;
    }
  }

 private:
  std::string_view bytes_;  // at most four
  bool not_plain_ = false;
};

template <typename F>
void Walk(std::string_view s, const Stops& stops, F&& f) {
  stops.Walk(s, std::forward<F>(f));
}

constexpr Stops kEscOrC1(std::string_view("\x1b\xc2", 2));
constexpr Stops kEscOnly("\x1b");
constexpr Stops kEscOrNewline("\x1b\n");
constexpr Stops kNotPlain = Stops::NotPlainAscii();

void AppendInt(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteTruecolor(std::string& out, int code, Rgb c) {
  AppendInt(out, code);
  out += ";2;";
  AppendInt(out, c.r);
  out += ';';
  AppendInt(out, c.g);
  out += ';';
  AppendInt(out, c.b);
}

enum class BgChange { kNone, kSet, kReset };

BgChange SgrBackground(const Token& t) {
  if (t.nparams == 0) return BgChange::kReset;
  BgChange r = BgChange::kNone;
  for (size_t i = 0; i < t.nparams; ++i) {
    int p = t.params[i];
    auto skip_args = [&] {
      if (i + 1 < t.nparams && t.params[i + 1] == 2) {
        i += 4;
      } else if (i + 1 < t.nparams && t.params[i + 1] == 5) {
        i += 2;
      } else {
        i += 1;
      }
    };
    if (p <= 0 || p == 49) {
      r = BgChange::kReset;
    } else if (p == 48) {
      r = BgChange::kSet;
      skip_args();
    } else if (p == 38 || p == 58) {
      skip_args();
    } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
      r = BgChange::kSet;
    }
  }
  return r;
}

}  // namespace

std::string SimulateCarriageReturns(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    bool keep = true;
    if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) {
      line = line.substr(cr + 1);
      keep = !line.empty();
    }
    if (keep) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string StripCursorControl(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos && text.find('\r') == std::string_view::npos &&
      text.find("\xc2") == std::string_view::npos) {
    return std::string(text);
  }
  static constexpr auto kDropped = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("ABCDEFGHJKSTfhlsu")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  std::string out;
  out.reserve(text.size());
  Walk(text, kEscOrC1, [&](const Token& t) {
    switch (t.kind) {
      case TokenKind::kCsi:
        if (kDropped[static_cast<unsigned char>(t.final)]) return;
        break;
      case TokenKind::kEsc:
        if (t.intermediate == 0 && (t.final == '7' || t.final == '8')) return;
        break;
      case TokenKind::kOsc:
        if (!IsHyperlink(t)) return;
        break;
      case TokenKind::kDcs:
      case TokenKind::kApc:
      case TokenKind::kPm:
      case TokenKind::kSos:
      case TokenKind::kMalformed:
        return;
      case TokenKind::kControl:
        if (IsEscapeControl(t)) return;
        break;
      default:
        break;
    }
    out.append(t.raw);
  });
  if (out.find('\r') != std::string::npos) return SimulateCarriageReturns(out);
  return out;
}

std::string StripANSI(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos && base::ValidUtf8(text) &&
      text.find("\xc2") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  Walk(text, kNotPlain, [&](const Token& t) {
    switch (t.kind) {
      case TokenKind::kText:
        out.append(t.raw);
        break;
      case TokenKind::kInvalid:
        out.append("\xef\xbf\xbd");
        break;
      case TokenKind::kControl:
        if (!IsEscapeControl(t)) out.append(t.raw);
        break;
      default:
        break;
    }
  });
  return out;
}

std::string RemapANSI16(std::string_view text, const std::array<Rgb, 16>& table) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Output repeats a few SGRs: each distinct one is rewritten once.
  struct Seen {
    std::string_view raw;
    size_t at, size;  // its rewrite, already in out
  };
  std::vector<Seen> seen;
  Walk(text, kEscOnly, [&](const Token& t) {
    if (!IsSgr(t)) {
      out.append(t.raw);
      return;
    }
    for (const auto& e : seen) {
      if (e.raw == t.raw) {
        out.append(out, e.at, e.size);
        return;
      }
    }
    size_t start = out.size();
    out += "\x1b[";
    bool any = false;
    auto sep = [&] {
      if (any) out += ';';
      any = true;
    };
    for (size_t i = 0; i < t.nparams; ++i) {
      int p = std::max(t.params[i], 0);
      sep();
      if (p == 38 || p == 48 || p == 58) {
        AppendInt(out, p);
        size_t args = i + 1 < t.nparams && t.params[i + 1] == 2   ? 4
                      : i + 1 < t.nparams && t.params[i + 1] == 5 ? 2
                                                                  : 1;
        for (size_t k = 0; k < args && i + 1 < t.nparams; ++k) {
          ++i;
          out += ';';
          AppendInt(out, std::max(t.params[i], 0));
        }
      } else if (p >= 30 && p <= 37) {
        WriteTruecolor(out, 38, table[static_cast<size_t>(p - 30)]);
      } else if (p >= 90 && p <= 97) {
        WriteTruecolor(out, 38, table[static_cast<size_t>(p - 90 + 8)]);
      } else if (p >= 40 && p <= 47) {
        WriteTruecolor(out, 48, table[static_cast<size_t>(p - 40)]);
      } else if (p >= 100 && p <= 107) {
        WriteTruecolor(out, 48, table[static_cast<size_t>(p - 100 + 8)]);
      } else {
        AppendInt(out, p);
      }
    }
    out += 'm';
    if (seen.size() < 16) seen.push_back({t.raw, start, out.size() - start});
  });
  return out;
}

std::string PaintBackground(std::string_view text, std::optional<Rgb> colour) {
  if (!colour || text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string esc = fmt::format("\x1b[48;2;{};{};{}m", colour->r, colour->g, colour->b);
  std::string out;
  out.reserve(text.size() + esc.size());
  bool on = false;
  Walk(text, kEscOrNewline, [&](const Token& t) {
    if (t.kind == TokenKind::kCsi) {
      out.append(t.raw);
      if (IsSgr(t)) {
        auto c = SgrBackground(t);
        if (c == BgChange::kSet) on = true;
        if (c == BgChange::kReset) on = false;
      }
      return;
    }
    if (t.kind != TokenKind::kText && t.kind != TokenKind::kInvalid && t.kind != TokenKind::kControl) {
      out.append(t.raw);
      return;
    }
    if (t.raw == "\n") {
      out.append(t.raw);
      on = false;
      return;
    }
    if (!on) out += esc;
    out.append(t.raw);
    on = true;
  });
  return out;
}

const std::array<Rgb, 16>& ArtifactPalette() {
  static const std::array<Rgb, 16> table = {{{29, 31, 33},
                                             {204, 102, 102},
                                             {181, 189, 104},
                                             {240, 198, 116},
                                             {99, 149, 236},
                                             {178, 148, 187},
                                             {138, 190, 183},
                                             {197, 200, 198},
                                             {150, 152, 150},
                                             {213, 78, 83},
                                             {185, 202, 74},
                                             {231, 197, 71},
                                             {154, 186, 243},
                                             {195, 151, 216},
                                             {112, 192, 177},
                                             {255, 255, 255}}};
  return table;
}

}  // namespace oru::ui::tui::styles
