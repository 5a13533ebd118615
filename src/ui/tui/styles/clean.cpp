#include "ui/tui/styles/clean.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/termui/ansi.h"

namespace oru::ui::tui::styles {
namespace termui = platform::termui;
using termui::Rgb;
using termui::Token;
using termui::TokenKind;

namespace {

// The final byte is read on its own: read together with the two bytes before it, it would wait
// for the tokenizer's separate stores of all three to land.
bool IsSgr(const Token& t) {
  if (t.kind != TokenKind::kCsi || t.final != 'm') return false;
  return t.prefix == 0 && t.intermediate == 0;
}

// SGRs are a few bytes long: compared in place, not by a call to memcmp.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool IsHyperlink(const Token& t) {
  return t.kind == TokenKind::kOsc && (t.data == "8" || t.data.starts_with("8;"));
}

// A C1 control (written as UTF-8) or a lone ESC: either could start a sequence in the terminal.
bool IsEscapeControl(const Token& t) {
  return t.kind == TokenKind::kControl && (t.raw == "\x1b" || t.raw.size() == 2);
}

// The bytes a cleaner must look at; everything between them is copied as it is. Up to two byte
// values, and optionally every byte from 0x80 up.
class Stops {
 public:
  constexpr Stops(char a, char b, bool high = false) : a_(a), b_(b), high_(high) {}

  // The first stop at or after from, or s.size().
  size_t Find(std::string_view s, size_t from) const {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(a_), b = _mm_set1_epi8(b_);
    for (; i + 16 <= s.size(); i += 16) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, a), _mm_cmpeq_epi8(w, b)));
      if (high_) hit |= _mm_movemask_epi8(w);
      if (hit) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hit)));
    }
#endif
    for (; i < s.size(); ++i) {
      if (s[i] == a_ || s[i] == b_ || (high_ && static_cast<unsigned char>(s[i]) >= 0x80)) return i;
    }
    return s.size();
  }

 private:
  char a_, b_;
  bool high_;
};

// Hands f each token that starts at a stop, with its offset. Tokens come from the shared
// tokenizer; the plain bytes between them are left to the caller, which copies them in bulk.
template <typename F>
void WalkStops(std::string_view s, const Stops& stops, F&& f) {
  Token tok;
  for (size_t pos = stops.Find(s, 0); pos < s.size();) {
    size_t n = termui::ScanToken(s.substr(pos), true, tok);
    f(tok, pos);
    pos = stops.Find(s, pos + n);
  }
}

// C1 controls written as UTF-8 start with 0xc2.
constexpr Stops kEscOrC1('\x1b', '\xc2');
constexpr Stops kEscOnly('\x1b', '\x1b');
constexpr Stops kEscOrNewline('\x1b', '\n');
// Escapes and whatever is not ASCII, which must be checked as UTF-8. C0 controls other than ESC
// are kept as they are.
constexpr Stops kEscOrNonAscii('\x1b', '\x1b', true);

// Lines cut at their last carriage return, in place: what is kept of a line never starts before
// where it is written.
void ApplyCarriageReturns(std::string& s) {
  char* d = s.data();
  const size_t n = s.size();
  size_t w = 0, start = 0;
  bool first = true;
  while (true) {
    const void* nl = std::memchr(d + start, '\n', n - start);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - d) : n;
    size_t from = start;
    bool keep = true;
    if (const void* cr = memrchr(d + start, '\r', end - start)) {
      from = static_cast<size_t>(static_cast<const char*>(cr) - d) + 1;
      keep = from < end;
    }
    if (keep) {
      if (!first) d[w++] = '\n';
      std::memmove(d + w, d + from, end - from);
      w += end - from;
      first = false;
    }
    if (!nl) break;
    start = end + 1;
  }
  s.resize(w);
}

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
  std::string out(text);
  if (text.find('\r') != std::string_view::npos) ApplyCarriageReturns(out);
  return out;
}

std::string StripCursorControl(std::string_view text) {
  static constexpr auto kDropped = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("ABCDEFGHJKSTfhlsu")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  auto dropped = [](const Token& t) {
    switch (t.kind) {
      case TokenKind::kCsi: return kDropped[static_cast<unsigned char>(t.final)];
      case TokenKind::kEsc: return t.intermediate == 0 && (t.final == '7' || t.final == '8');
      case TokenKind::kOsc: return !IsHyperlink(t);
      case TokenKind::kDcs:
      case TokenKind::kApc:
      case TokenKind::kPm:
      case TokenKind::kSos:
      case TokenKind::kMalformed: return true;
      case TokenKind::kControl: return IsEscapeControl(t);
      default: return false;
    }
  };
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;  // start of the bytes not yet copied
  WalkStops(text, kEscOrC1, [&](const Token& t, size_t at) {
    if (!dropped(t)) return;
    out.append(text, kept, at - kept);
    kept = at + t.raw.size();
  });
  out.append(text, kept);
  if (out.find('\r') != std::string::npos) ApplyCarriageReturns(out);
  return out;
}

std::string StripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;
  WalkStops(text, kEscOrNonAscii, [&](const Token& t, size_t at) {
    // Valid UTF-8 stays; every sequence, lone ESC and C1 control goes.
    if (t.kind == TokenKind::kText) return;
    out.append(text, kept, at - kept);
    if (t.kind == TokenKind::kInvalid) out.append("\xef\xbf\xbd");
    kept = at + t.raw.size();
  });
  out.append(text, kept);
  return out;
}

std::string RemapANSI16(std::string_view text, const std::array<Rgb, 16>& table) {
  std::string out;
  out.reserve(text.size());
  // Output repeats a few SGRs: each distinct one is rewritten once.
  struct Seen {
    std::string_view raw;
    size_t at, size;  // its rewrite, already in out
  };
  std::vector<Seen> seen;
  size_t kept = 0;
  WalkStops(text, kEscOnly, [&](const Token& t, size_t at) {
    if (!IsSgr(t)) return;
    out.append(text, kept, at - kept);
    kept = at + t.raw.size();
    for (const auto& e : seen) {
      if (SameBytes(e.raw, t.raw)) {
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
  out.append(text, kept);
  return out;
}

std::string PaintBackground(std::string_view text, std::optional<Rgb> colour) {
  if (!colour || text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string esc = fmt::format("\x1b[48;2;{};{};{}m", colour->r, colour->g, colour->b);
  std::string out;
  // Room for the escapes put back, so that coloured output is not copied again as it grows.
  out.reserve(text.size() + text.size() / 2 + esc.size());
  bool on = false;
  size_t kept = 0, next = 0;  // next: where the bytes after the last token start
  // Everything but escape sequences and the newline draws with the background.
  auto draw = [&](size_t at) {
    if (on) return;
    out.append(text, kept, at - kept);
    out += esc;
    kept = at;
    on = true;
  };
  WalkStops(text, kEscOrNewline, [&](const Token& t, size_t at) {
    if (at > next) draw(next);
    next = at + t.raw.size();
    if (t.kind == TokenKind::kControl) {
      // A newline, or a lone ESC, which draws like text.
      if (t.raw == "\n") {
        on = false;
      } else {
        draw(at);
      }
    } else if (IsSgr(t)) {
      auto c = SgrBackground(t);
      if (c == BgChange::kSet) on = true;
      if (c == BgChange::kReset) on = false;
    }
  });
  if (text.size() > next) draw(next);
  out.append(text, kept);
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
