// Text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>

namespace oru::foundation::textutil {

// The longest prefix of at most n bytes that does not split a UTF-8 character; no marker is
// added. Works on any string type and returns the same type.
template <typename S>
S Truncate(const S& text, long long n) {
  std::string_view s(text);
  if (n >= 0 && static_cast<unsigned long long>(n) >= s.size()) return text;
  size_t i = n < 0 ? 0 : static_cast<size_t>(n);
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return S(s.substr(0, i));
}

inline std::string Truncate(const char* text, long long n) {
  return Truncate(std::string(text), n);
}

}  // namespace oru::foundation::textutil
