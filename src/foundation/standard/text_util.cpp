#include "foundation/standard/text_util.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace oru::foundation::standard::textutil {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The start of the rune ending just before position end.
size_t PrevRuneStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, begin, &width);
    if (!IsSpace(r)) break;
    begin += width;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = PrevRuneStart(s, end);
    if (start < begin) start = begin;
    size_t width = 1;
    char32_t r = base::DecodeRune(s, start, &width);
    if (start + width != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    if (r == 0xFFFD && width == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    size_t wa = 1, wb = 1;
    char32_t ra = base::DecodeRune(a, i, &wa);
    char32_t rb = base::DecodeRune(b, k, &wb);
    if (ra != rb) {
      auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra));
      auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb));
      auto ua = utf8proc_toupper(static_cast<utf8proc_int32_t>(ra));
      auto ub = utf8proc_toupper(static_cast<utf8proc_int32_t>(rb));
      if (la != lb && ua != ub) return false;
    }
    i += wa;
    k += wb;
  }
  return i == a.size() && k == b.size();
}

}  // namespace oru::foundation::standard::textutil
