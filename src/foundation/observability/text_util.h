// Text helpers shared by this package's environment and header parsers.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace oru::foundation::observability::textutil {

// ASCII white space trimmed from both ends, as an owned string.
inline std::string Trim(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// Decodes "%XX" escapes; nullopt when a '%' is not followed by two hex digits.
inline std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace oru::foundation::observability::textutil
