// Turns the bytes a terminal sends into messages. Keys in their legacy, modifyOtherKeys and
// kitty forms come out alike; sequences split across reads are joined; a lone ESC waits until
// the caller says no more is coming (Flush).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/termui/ansi.h"
#include "platform/termui/msg.h"

namespace oru::platform::termui {

class Decoder {
 public:
  using Emit = std::function<void(Msg)>;

  void Feed(std::string_view bytes, const Emit& emit);
  // True when bytes wait that may still become a longer sequence.
  bool Pending() const { return pos_ < buf_.size() || in_paste_ || discard_ != Discard::kNone; }
  // The short wait after a read ran out: what waits is read as it stands (ESC is the esc key).
  // A paste still open stays open.
  void Flush(const Emit& emit);

 private:
  void Decode(bool at_end, const Emit& emit);
  // Decodes one event at s; returns bytes consumed (0: incomplete).
  size_t DecodeOne(std::string_view s, bool at_end, const Emit& emit, bool single = false);
  void DecodeCsi(const Token& t, const Emit& emit);
  void DecodeOsc(const Token& t, const Emit& emit);
  bool ScanPaste(const Emit& emit);
  bool SkipDiscarded();

  enum class Discard { kNone, kCsi, kString };

  std::string buf_;
  size_t pos_ = 0;
  bool in_paste_ = false;
  std::string paste_;
  Discard discard_ = Discard::kNone;
};

}  // namespace oru::platform::termui
