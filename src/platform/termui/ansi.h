// One escape-sequence tokenizer for everything that reads terminal bytes: the input decoder and
// the cleaning of text that must never drive the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru::platform::termui {

inline constexpr size_t kMaxParams = 32;
inline constexpr size_t kMaxStringData = 64 * 1024;

enum class TokenKind {
  kText,     // a run of valid UTF-8 without controls
  kInvalid,  // bytes that are not UTF-8; shown as U+FFFD
  kControl,  // one C0 control or DEL (a lone ESC included)
  kEsc,      // ESC [intermediates] final
  kSs3,      // ESC O final
  kCsi,
  kOsc,
  kDcs,
  kApc,
  kPm,
  kSos,
  kMalformed,  // a sequence broken off by a byte it may not hold; dropped
};

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string_view raw;  // every byte the token consumed
  // CSI: prefix byte ('?', '>', '<', '='), last intermediate, final. ESC and SS3: final.
  char prefix = 0;
  char intermediate = 0;
  char final = 0;
  // CSI parameters; a missing one is -1. sub[i] is true when parameter i+1 follows a ':'.
  size_t nparams = 0;
  std::array<int32_t, kMaxParams> params{};
  std::array<bool, kMaxParams> sub{};
  // OSC, DCS, APC, PM, SOS: the data between the introducer and the terminator, cut at
  // kMaxStringData bytes.
  std::string_view data;
  bool truncated = false;

  // Clears the token for reuse without touching params and sub past nparams, which nobody
  // reads: a scan runs once per token, and zeroing the arrays each time cost more than the scan.
  void Reset() {
    kind = TokenKind::kText;
    raw = {};
    prefix = intermediate = final = 0;
    nparams = 0;
    data = {};
    truncated = false;
  }

  int32_t Param(size_t i, int32_t def) const {
    return i < nparams && params[i] >= 0 ? params[i] : def;
  }
};

// Reads the token at the start of buf. Returns the bytes consumed, or 0 when buf ends inside a
// token and more may come (at_end false). At end, an unfinished escape yields its lone ESC.
size_t ScanToken(std::string_view buf, bool at_end, Token& tok);

// The text with every escape sequence and control byte removed (tab and newline kept), invalid
// UTF-8 as U+FFFD. Nothing left in it can drive a terminal.
std::string StripEscapes(std::string_view s);

}  // namespace oru::platform::termui
