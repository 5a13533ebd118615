// Resolved secrets lose the line ends a file or a command adds, and nothing else.
#pragma once

#include <string_view>

namespace oru::store::credentials::internal {

// s without its trailing run of "\r" and "\n".
inline std::string_view trimTrailingLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace oru::store::credentials::internal
