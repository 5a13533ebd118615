/*
 * Replaces HTML character references by the UTF-8 text they stand for in one pass; output is not
 * scanned again, so "&amp;lt;" becomes "&lt;".
 */
#include "ui/tui/internal/html.h"

#include <charconv>

#include "base/utf8.h"

namespace oru::ui::tui::internal {

std::string UnescapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A semicolon more than 12 bytes away is not taken as the end of a reference, so a lone
    // ampersand in prose stays as typed.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (name == "amp") rep = "&";
    else if (name == "lt") rep = "<";
    else if (name == "gt") rep = ">";
    else if (name == "quot") rep = "\"";
    else if (name == "apos") rep = "'";
    else if (name == "nbsp") rep = "\u00a0";
    else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The digits must be used up entirely, and zero, surrogates and values above 0x10FFFF are
      // refused; rep then stays empty and the ampersand is copied literally.
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() &&
          v > 0 && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        base::AppendRune(rep, static_cast<char32_t>(v));
      }
    }
    if (rep.empty()) {
      out += s[i++];
      continue;
    }
    out += rep;
    i = semi + 1;
  }
  return out;
}

}  // namespace oru::ui::tui::internal
