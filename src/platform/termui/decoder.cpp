#include "platform/termui/decoder.h"

#include <utf8proc.h>

#include <cstring>

#include "base/crypto.h"
#include "base/utf8.h"

namespace oru::platform::termui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

bool IsSpecial(char32_t c) { return c > kKeyNone; }

std::string SpecialName(char32_t c) {
  switch (c) {
    case kKeyUp: return "up";
    case kKeyDown: return "down";
    case kKeyRight: return "right";
    case kKeyLeft: return "left";
    case kKeyHome: return "home";
    case kKeyEnd: return "end";
    case kKeyPgUp: return "pgup";
    case kKeyPgDown: return "pgdown";
    case kKeyInsert: return "insert";
    case kKeyDelete: return "delete";
    case kKeyBackspace: return "backspace";
    case kKeyEnter: return "enter";
    case kKeyTab: return "tab";
    case kKeyEsc: return "esc";
    default:
      if (c >= kKeyF1 && c <= kKeyF20) return "f" + std::to_string(c - kKeyF1 + 1);
      return "unknown";
  }
}

// Builds a key from a code and modifiers as the terminal reports them, folding shift into
// letters so that every form of one key comes out alike.
Key MakeKey(char32_t code, uint8_t mod, std::string_view text = {}) {
  Key k;
  k.mod = mod;
  switch (code) {
    case 27: code = kKeyEsc; break;
    case 13: code = kKeyEnter; break;
    case 9: code = kKeyTab; break;
    case 8:
    case 127: code = kKeyBackspace; break;
    default: break;
  }
  if (!IsSpecial(code)) {
    auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(code)));
    if (lower != code) {
      k.mod |= kModShift;
      code = lower;
    }
  }
  k.code = code;
  if (IsSpecial(code) || (k.mod & (kModCtrl | kModAlt))) return k;
  if (!text.empty()) {
    k.text.assign(text);
  } else {
    char32_t shown = code;
    if (k.mod & kModShift)
      shown = static_cast<char32_t>(utf8proc_toupper(static_cast<int32_t>(code)));
    base::AppendRune(k.text, shown);
  }
  return k;
}

uint8_t ModParam(int32_t p) { return p > 1 ? static_cast<uint8_t>((p - 1) & 0xff) : 0; }

char32_t TildeKey(int32_t n) {
  switch (n) {
    case 1:
    case 7: return kKeyHome;
    case 2: return kKeyInsert;
    case 3: return kKeyDelete;
    case 4:
    case 8: return kKeyEnd;
    case 5: return kKeyPgUp;
    case 6: return kKeyPgDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return kKeyF1 + static_cast<char32_t>(n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return kKeyF1 + 5 + static_cast<char32_t>(n - 17);
    case 23:
    case 24:
    case 25:
    case 26: return kKeyF1 + 10 + static_cast<char32_t>(n - 23);
    case 28:
    case 29: return kKeyF1 + 14 + static_cast<char32_t>(n - 28);
    case 31:
    case 32:
    case 33:
    case 34: return kKeyF1 + 16 + static_cast<char32_t>(n - 31);
    default: return 0;
  }
}

char32_t LetterKey(char f) {
  switch (f) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'C': return kKeyRight;
    case 'D': return kKeyLeft;
    case 'H': return kKeyHome;
    case 'F': return kKeyEnd;
    case 'P': return kKeyF1;
    case 'Q': return kKeyF1 + 1;
    case 'R': return kKeyF1 + 2;
    case 'S': return kKeyF1 + 3;
    default: return 0;
  }
}

// The keypad's keys in the kitty protocol's private-use codes, as the keys they stand for.
char32_t KittyKeypad(char32_t c) {
  if (c >= 57399 && c <= 57408) return U'0' + (c - 57399);
  static constexpr char32_t kRest[] = {
      U'.',      U'/',   U'*',     U'-',     U'+',       kKeyEnter, U'=',    0,          kKeyLeft,
      kKeyRight, kKeyUp, kKeyDown, kKeyPgUp, kKeyPgDown, kKeyHome,  kKeyEnd, kKeyInsert, kKeyDelete,
  };
  if (c >= 57409 && c < 57409 + std::size(kRest) && kRest[c - 57409]) return kRest[c - 57409];
  return c;
}

Key ControlKey(unsigned char b) {
  switch (b) {
    case 0x1b: return MakeKey(kKeyEsc, 0);
    case 0x0d: return MakeKey(kKeyEnter, 0);
    case 0x09: return MakeKey(kKeyTab, 0);
    case 0x7f: return MakeKey(kKeyBackspace, 0);
    case 0x00: return MakeKey(' ', kModCtrl);
    default:
      if (b >= 0x01 && b <= 0x1a) return MakeKey(static_cast<char32_t>('a' + b - 1), kModCtrl);
      return MakeKey(static_cast<char32_t>(b + 0x40), kModCtrl);  // ctrl+\ ] ^ _
  }
}

int Hex(std::string_view s, bool* ok) {
  int v = 0;
  if (s.empty() || s.size() > 4) *ok = false;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      *ok = false;
  }
  // Scale 1 to 4 hex digits to 8 bits.
  int bits = static_cast<int>(s.size()) * 4;
  return bits > 8 ? v >> (bits - 8) : bits == 4 ? v * 17 : v;
}

bool ParseColor(std::string_view s, Rgb* out) {
  bool ok = true;
  if (s.starts_with("rgb:") || s.starts_with("rgba:")) {
    s.remove_prefix(s.find(':') + 1);
    int parts[3];
    for (int i = 0; i < 3; ++i) {
      size_t slash = s.find('/');
      parts[i] = Hex(s.substr(0, slash), &ok);
      s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
    }
    *out = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
            static_cast<uint8_t>(parts[2])};
    return ok;
  }
  if (s.starts_with("#") && s.size() == 7) {
    *out = {static_cast<uint8_t>(Hex(s.substr(1, 2), &ok)),
            static_cast<uint8_t>(Hex(s.substr(3, 2), &ok)),
            static_cast<uint8_t>(Hex(s.substr(5, 2), &ok))};
    return ok;
  }
  return false;
}

}  // namespace

std::string Key::KeyText() const {
  std::string out;
  bool ctrl = mod & kModCtrl, alt = mod & kModAlt, shift = mod & kModShift;
  if (ctrl) out += "ctrl+";
  if (alt) out += "alt+";
  if (IsSpecial(code)) {
    if (shift) out += "shift+";
    return out + SpecialName(code);
  }
  if (code == ' ') {
    if (!ctrl && !alt) return " ";
    return out + "space";
  }
  if (ctrl && shift) out += "shift+";
  std::string ch;
  base::AppendRune(ch, code);
  return out + base::utf8::Lower(ch);
}

void Decoder::Feed(std::string_view bytes, const Emit& emit) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
  Decode(false, emit);
}

void Decoder::Flush(const Emit& emit) { Decode(true, emit); }

void Decoder::Decode(bool at_end, const Emit& emit) {
  while (true) {
    if (in_paste_ && !ScanPaste(emit)) break;
    if (discard_ != Discard::kNone && !SkipDiscarded()) break;
    if (pos_ >= buf_.size()) break;
    std::string_view rest = std::string_view(buf_).substr(pos_);
    // The wait ran out inside a sequence the terminal had begun: the rest of it may still come
    // and must not be read as keys then.
    if (at_end && rest.size() > 2 && rest[0] == 0x1b && std::strchr("[]P_^X", rest[1]) &&
        DecodeOne(rest, false, [](Msg) {}) == 0) {
      discard_ = rest[1] == '[' ? Discard::kCsi : Discard::kString;
      pos_ += 2;
      continue;
    }
    size_t n = DecodeOne(rest, at_end, emit);
    if (n == 0) {
      // A sequence that outgrows every limit is dropped whole: its bytes must not come out as
      // keys once the buffer gives up on it.
      if (rest.size() <= kMaxStringData + 4096) break;
      discard_ = rest.size() > 1 && rest[1] == '[' ? Discard::kCsi : Discard::kString;
      pos_ += 2;
      continue;
    }
    pos_ += n;
  }
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

bool Decoder::SkipDiscarded() {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  size_t end = std::string_view::npos;
  if (discard_ == Discard::kCsi) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] >= 0x40 && rest[i] <= 0x7e) {
        end = i + 1;
        break;
      }
    }
  } else {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == 0x07) {
        end = i + 1;
        break;
      }
      if (rest[i] == 0x1b && i + 1 < rest.size() && rest[i + 1] == '\\') {
        end = i + 2;
        break;
      }
    }
  }
  if (end == std::string_view::npos) {
    // Keep a final ESC: it may start the terminator.
    pos_ += rest.size() - (!rest.empty() && rest.back() == 0x1b ? 1 : 0);
    return false;
  }
  pos_ += end;
  discard_ = Discard::kNone;
  return true;
}

bool Decoder::ScanPaste(const Emit& emit) {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  size_t end = rest.find(kPasteEnd);
  if (end == std::string_view::npos) {
    // Keep back what could be the start of the end marker.
    size_t keep = std::min(rest.size(), kPasteEnd.size() - 1);
    paste_.append(rest.substr(0, rest.size() - keep));
    pos_ += rest.size() - keep;
    return false;
  }
  paste_.append(rest.substr(0, end));
  pos_ += end + kPasteEnd.size();
  in_paste_ = false;
  PasteMsg msg;
  msg.text = base::ValidUtf8(paste_) ? std::move(paste_) : base::ToValidUtf8(paste_);
  paste_.clear();
  emit(std::move(msg));
  return true;
}

size_t Decoder::DecodeOne(std::string_view s, bool at_end, const Emit& emit, bool single) {
  // ESC before a key that starts no sequence of its own is alt.
  if (s[0] == 0x1b && s.size() >= 2 && !std::strchr("[]P_^XO", s[1])) {
    Key inner;
    bool got = false;
    size_t n = DecodeOne(
        s.substr(1), at_end,
        [&](Msg m) {
          if (auto* k = std::any_cast<KeyMsg>(&m)) {
            inner = k->key;
            got = true;
          }
        },
        true);
    if (n == 0) return 0;
    if (!got) return 1;  // ESC before something that is no key: the ESC goes
    uint8_t mod = inner.mod | kModAlt;
    emit(KeyMsg{MakeKey(inner.code, mod)});
    return n + 1;
  }
  Token t;
  size_t n = ScanToken(s, at_end, t);
  if (n == 0) return 0;
  switch (t.kind) {
    case TokenKind::kText: {
      // One key per character.
      size_t i = 0;
      while (i < t.raw.size()) {
        size_t w = 0;
        char32_t c = base::DecodeRune(t.raw, i, &w);
        emit(KeyMsg{MakeKey(c, 0, t.raw.substr(i, w))});
        i += w;
        if (single) break;
      }
      return i;
    }
    case TokenKind::kInvalid: emit(KeyMsg{MakeKey(0xfffd, 0)}); return n;
    case TokenKind::kControl:
      if (t.raw.size() == 1) emit(KeyMsg{ControlKey(static_cast<unsigned char>(t.raw[0]))});
      return n;
    case TokenKind::kSs3:
      if (char32_t k = LetterKey(t.final))
        emit(KeyMsg{MakeKey(k, 0)});
      else if (t.final == 'M')
        emit(KeyMsg{MakeKey(kKeyEnter, 0)});
      return n;
    case TokenKind::kEsc: return n;
    case TokenKind::kCsi:
      if (t.final == '~' && t.prefix == 0 && t.Param(0, 0) == 200) {
        in_paste_ = true;
        return n;
      }
      DecodeCsi(t, emit);
      return n;
    case TokenKind::kOsc: DecodeOsc(t, emit); return n;
    case TokenKind::kDcs:
      if (t.data.starts_with(">|")) {
        emit(TerminalVersionMsg{base::ToValidUtf8(t.data.substr(2))});
      }
      return n;
    case TokenKind::kApc:
      if (t.data.starts_with("G")) {
        std::string_view d = t.data.substr(1);
        size_t semi = d.find(';');
        KittyGraphicsMsg m;
        m.options = base::ToValidUtf8(d.substr(0, semi));
        if (semi != std::string_view::npos) m.payload = base::ToValidUtf8(d.substr(semi + 1));
        emit(std::move(m));
      }
      return n;
    case TokenKind::kMalformed:
      // ESC and an introducer cut off by the wait: alt and that key.
      if (at_end && t.raw.size() == 2 && t.raw[0] == 0x1b) {
        emit(KeyMsg{MakeKey(static_cast<unsigned char>(t.raw[1]), kModAlt)});
      }
      return n;
    default: return n;
  }
}

void Decoder::DecodeCsi(const Token& t, const Emit& emit) {
  if (t.prefix == '<' && (t.final == 'M' || t.final == 'm') && t.nparams >= 3) {
    int b = t.Param(0, 0);
    MouseMsg m;
    m.x = t.Param(1, 1) - 1;
    m.y = t.Param(2, 1) - 1;
    if (b & 4) m.mod |= kModShift;
    if (b & 8) m.mod |= kModAlt;
    if (b & 16) m.mod |= kModCtrl;
    bool motion = b & 32;
    int base = b & ~(4 | 8 | 16 | 32);
    static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle,
                                               MouseButton::kRight, MouseButton::kNone};
    if (base < 4)
      m.button = kButtons[base];
    else if (base >= 64 && base < 68)
      m.button = static_cast<MouseButton>(static_cast<int>(MouseButton::kWheelUp) + base - 64);
    else if (base == 128)
      m.button = MouseButton::kBackward;
    else if (base == 129)
      m.button = MouseButton::kForward;
    m.action = motion           ? MouseAction::kMotion
               : t.final == 'm' ? MouseAction::kRelease
                                : MouseAction::kPress;
    emit(m);
    return;
  }
  if (t.prefix == '?') {
    if (t.final == 'c') {
      PrimaryDeviceAttributesMsg m;
      for (size_t i = 0; i < t.nparams; ++i) m.attrs.push_back(t.Param(i, 0));
      emit(std::move(m));
    } else if (t.final == 'u') {
      emit(KeyboardEnhancementsMsg{t.Param(0, 0)});
    } else if (t.final == 'y' && t.intermediate == '$') {
      emit(ModeReportMsg{t.Param(0, 0), t.Param(1, 0), true});
    } else if (t.final == 'R') {
      emit(CursorPositionMsg{t.Param(0, 1) - 1, t.Param(1, 1) - 1});
    }
    return;
  }
  if (t.prefix == '>') {
    if (t.final == 'm' && t.Param(0, 0) == 4) emit(ModifyOtherKeysMsg{t.Param(1, 0)});
    return;
  }
  if (t.prefix != 0) return;
  if (t.intermediate == '$' && t.final == 'y') {
    emit(ModeReportMsg{t.Param(0, 0), t.Param(1, 0), false});
    return;
  }
  if (t.intermediate != 0) return;
  switch (t.final) {
    case 'I': emit(FocusMsg{}); return;
    case 'O': emit(BlurMsg{}); return;
    case 'Z': emit(KeyMsg{MakeKey(kKeyTab, kModShift)}); return;
    case 'R': emit(CursorPositionMsg{t.Param(0, 1) - 1, t.Param(1, 1) - 1}); return;
    case 't':
      if (t.Param(0, 0) == 4)
        emit(PixelSizeMsg{t.Param(2, 0), t.Param(1, 0)});
      else if (t.Param(0, 0) == 48)
        emit(WindowSizeMsg{t.Param(2, 0), t.Param(1, 0)});
      return;
    case '~': {
      int32_t n = t.Param(0, 0);
      if (n == 27) {  // modifyOtherKeys: CSI 27 ; mod ; code ~
        emit(KeyMsg{MakeKey(static_cast<char32_t>(t.Param(2, 0)), ModParam(t.Param(1, 1)))});
      } else if (char32_t k = TildeKey(n)) {
        emit(KeyMsg{MakeKey(k, ModParam(t.Param(1, 1)))});
      }
      return;
    }
    case 'u': {
      // kitty: CSI code[:shifted[:base]] ; mods[:event] ; text u
      size_t i = 0;
      auto code = static_cast<char32_t>(t.Param(0, 0));
      char32_t shifted = 0;
      ++i;
      if (i < t.nparams && t.sub[i]) shifted = static_cast<char32_t>(t.Param(i, 0));
      while (i < t.nparams && t.sub[i]) ++i;
      uint8_t mod = 0;
      int event = 1;
      if (i < t.nparams) {
        mod = ModParam(t.Param(i, 1));
        ++i;
        if (i < t.nparams && t.sub[i]) event = t.Param(i, 1);
        while (i < t.nparams && t.sub[i]) ++i;
      }
      if (event == 3) return;  // release
      std::string text;
      for (; i < t.nparams; ++i) {
        int32_t cp = t.Param(i, 0);
        // Only printable text: the terminal's report must not smuggle controls in.
        if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0) && cp < 0x110000 &&
            !(cp >= 0xd800 && cp < 0xe000)) {
          base::AppendRune(text, static_cast<char32_t>(cp));
        }
      }
      if (code >= 0x110000 || code == 0) return;
      code = KittyKeypad(code);
      // Lone modifier keys and other private-use codes say nothing by themselves.
      if (code >= 0xe000 && code <= 0xf8ff) return;
      if (text.empty() && shifted && (mod & kModShift) && !(mod & (kModCtrl | kModAlt))) {
        base::AppendRune(text, shifted);
      }
      emit(KeyMsg{MakeKey(code, mod, text)});
      return;
    }
    default:
      if (char32_t k = LetterKey(t.final)) emit(KeyMsg{MakeKey(k, ModParam(t.Param(1, 1)))});
      return;
  }
}

void Decoder::DecodeOsc(const Token& t, const Emit& emit) {
  std::string_view d = t.data;
  size_t semi = d.find(';');
  std::string_view num = d.substr(0, semi);
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : d.substr(semi + 1);
  int number = -1;
  if (!num.empty() && num.size() < 6 &&
      num.find_first_not_of("0123456789") == std::string_view::npos) {
    number = std::stoi(std::string(num));
  }
  Rgb c;
  if ((number == 10 || number == 11 || number == 12) && ParseColor(rest, &c)) {
    if (number == 10)
      emit(ForegroundColorMsg{c});
    else if (number == 11)
      emit(BackgroundColorMsg{c});
    else
      emit(CursorColorMsg{c});
    return;
  }
  if (number == 52 && !t.truncated) {
    size_t s2 = rest.find(';');
    if (s2 == std::string_view::npos) return;
    auto decoded = base::Base64Decode(rest.substr(s2 + 1));
    if (!decoded) return;
    ClipboardMsg m;
    m.selection = s2 > 0 ? rest[0] : 'c';
    m.content = base::ToValidUtf8(*decoded);
    emit(std::move(m));
    return;
  }
  emit(OscMsg{number, base::ToValidUtf8(d)});
}

}  // namespace oru::platform::termui
