#include "platform/termui/ansi.h"

#include <cstring>

namespace oru::platform::termui {
namespace {

constexpr char kEsc = 0x1b;

// Length of the UTF-8 sequence at s[0]: >0 valid, 0 incomplete (could still become valid),
// -1 invalid (one byte, or the maximal invalid subpart).
int Utf8Len(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i < n; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xbf;
  }
  return n;
}

size_t ScanCsi(std::string_view buf, bool at_end, Token& tok) {
  // buf starts with ESC [. The fields live in locals until the final byte: most callers look at
  // them right away, and the loop then neither re-reads the token nor stores a byte at a time.
  const size_t size = buf.size();
  size_t i = 2, nparams = 0;
  int32_t cur = -1;
  bool next_sub = false;
  bool any = false;
  char prefix = 0, intermediate = 0;
  auto push = [&] {
    if (nparams < kMaxParams) {
      tok.params[nparams] = cur;
      tok.sub[nparams] = next_sub;
      ++nparams;
    }
    cur = -1;
  };
  if (i < size && (buf[i] == '<' || buf[i] == '=' || buf[i] == '>' || buf[i] == '?')) {
    prefix = buf[i++];
  }
  for (; i < size; ++i) {
    char c = buf[i];
    if (c >= '0' && c <= '9') {
      if (intermediate) break;
      any = true;
      if (cur < 0) cur = 0;
      if (cur < (1 << 24)) cur = cur * 10 + (c - '0');
    } else if (c == ';' || c == ':') {
      if (intermediate) break;
      any = true;
      push();
      next_sub = c == ':';
    } else if (c >= 0x20 && c <= 0x2f) {
      intermediate = c;
    } else if (c >= 0x40 && c <= 0x7e) {
      if (any) push();
      tok.kind = TokenKind::kCsi;
      tok.raw = buf.substr(0, i + 1);
      // Mostly both stay zero as Reset wrote them: a reader of the pair then gets them from that
      // one store instead of waiting for two byte stores to land.
      if (prefix) tok.prefix = prefix;
      if (intermediate) tok.intermediate = intermediate;
      tok.final = c;
      tok.nparams = nparams;
      return i + 1;
    } else {
      break;
    }
  }
  if (i >= size && !at_end) return 0;
  // Broken off (or cut at the end): drop what was read; the breaking byte starts a new token.
  tok.kind = TokenKind::kMalformed;
  tok.raw = buf.substr(0, i);
  return i;
}

size_t ScanString(std::string_view buf, bool at_end, TokenKind kind, Token& tok) {
  // buf starts with ESC and the introducer.
  size_t start = 2;
  for (size_t i = start; i < buf.size(); ++i) {
    char c = buf[i];
    bool bel = c == 0x07;
    if (!bel && c != kEsc) continue;
    if (c == kEsc) {
      if (i + 1 >= buf.size()) {
        if (!at_end) return 0;
      } else if (buf[i + 1] != '\\') {
        // Another escape breaks the string off; the new one is scanned on its own.
        tok.kind = TokenKind::kMalformed;
        tok.raw = buf.substr(0, i);
        return i;
      }
    }
    size_t end = bel ? i + 1 : std::min(i + 2, buf.size());
    tok.kind = kind;
    tok.raw = buf.substr(0, end);
    std::string_view data = buf.substr(start, i - start);
    tok.truncated = data.size() > kMaxStringData;
    tok.data = data.substr(0, kMaxStringData);
    return end;
  }
  if (!at_end) return 0;
  tok.kind = TokenKind::kMalformed;
  tok.raw = buf;
  return buf.size();
}

}  // namespace

size_t ScanToken(std::string_view buf, bool at_end, Token& tok) {
  tok.Reset();
  if (buf.empty()) return 0;
  auto b0 = static_cast<unsigned char>(buf[0]);
  if (b0 == kEsc) {
    if (buf.size() < 2) {
      if (!at_end) return 0;
      tok.kind = TokenKind::kControl;
      tok.raw = buf.substr(0, 1);
      return 1;
    }
    char c = buf[1];
    // CSI first and outside the switch: it is most of what output holds.
    if (c == '[') return ScanCsi(buf, at_end, tok);
    switch (c) {
      case ']': return ScanString(buf, at_end, TokenKind::kOsc, tok);
      case 'P': return ScanString(buf, at_end, TokenKind::kDcs, tok);
      case '_': return ScanString(buf, at_end, TokenKind::kApc, tok);
      case '^': return ScanString(buf, at_end, TokenKind::kPm, tok);
      case 'X': return ScanString(buf, at_end, TokenKind::kSos, tok);
      case 'O':
        if (buf.size() < 3) {
          if (!at_end) return 0;
          break;
        }
        if (buf[2] >= 0x40 && buf[2] <= 0x7e) {
          tok.kind = TokenKind::kSs3;
          tok.final = buf[2];
          tok.raw = buf.substr(0, 3);
          return 3;
        }
        break;
      default: break;
    }
    size_t i = 1;
    while (i < buf.size() && buf[i] >= 0x20 && buf[i] <= 0x2f) tok.intermediate = buf[i++];
    if (i < buf.size() && buf[i] >= 0x30 && buf[i] <= 0x7e) {
      tok.kind = TokenKind::kEsc;
      tok.final = buf[i];
      tok.raw = buf.substr(0, i + 1);
      return i + 1;
    }
    if (i >= buf.size() && !at_end) return 0;
    tok.Reset();
    tok.kind = TokenKind::kControl;
    tok.raw = buf.substr(0, 1);
    return 1;
  }
  if (b0 < 0x20 || b0 == 0x7f) {
    tok.kind = TokenKind::kControl;
    tok.raw = buf.substr(0, 1);
    return 1;
  }
  // Text: as many printable characters as follow.
  size_t i = 0;
  while (i < buf.size()) {
    auto b = static_cast<unsigned char>(buf[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) break;
      ++i;
      continue;
    }
    int n = Utf8Len(buf.substr(i));
    if (n == 0) {
      if (i > 0) break;
      if (!at_end) return 0;
      n = -static_cast<int>(buf.size() - i);
    }
    if (n < 0) {
      if (i > 0) break;
      tok.kind = TokenKind::kInvalid;
      tok.raw = buf.substr(0, static_cast<size_t>(-n));
      return tok.raw.size();
    }
    // C1 controls written as UTF-8 are controls, not text.
    if (b == 0xc2 && static_cast<unsigned char>(buf[i + 1]) < 0xa0) {
      if (i > 0) break;
      tok.kind = TokenKind::kControl;
      tok.raw = buf.substr(0, 2);
      return 2;
    }
    i += static_cast<size_t>(n);
  }
  tok.kind = TokenKind::kText;
  tok.raw = buf.substr(0, i);
  return i;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Token tok;
  while (!s.empty()) {
    size_t n = ScanToken(s, true, tok);
    switch (tok.kind) {
      case TokenKind::kText: out.append(tok.raw); break;
      case TokenKind::kInvalid: out.append("\xef\xbf\xbd"); break;
      case TokenKind::kControl:
        if (tok.raw == "\t" || tok.raw == "\n") out.append(tok.raw);
        break;
      default: break;
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace oru::platform::termui
