// ASCII-only text helpers for protocol and configuration texts, where Unicode rules must not
// apply (header values, host names, keys).
#pragma once

#include <string>
#include <string_view>

namespace oru::base::ascii {

// Space, \t, \n, \v, \f or \r.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims ASCII white space from both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cases A-Z only; every other byte is kept.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace oru::base::ascii
