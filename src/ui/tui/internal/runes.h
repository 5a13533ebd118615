// Byte-level UTF-8 helpers shared by the controller's text edits.
#pragma once

#include <string>

namespace oru::ui::tui {

inline bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Removes the last character, all of its bytes.
inline void DropLastRune(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && IsContinuationByte(s[i])) --i;
  s.resize(i);
}

}  // namespace oru::ui::tui
