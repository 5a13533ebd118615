#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace oru::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Width of the valid sequence at p (0 when invalid), with its code point in *r. Overlongs,
// surrogates and values above U+10FFFF are invalid.
inline size_t DecodeValid(const unsigned char* p, const unsigned char* end, char32_t* r) {
  const unsigned char c = p[0];
  const size_t n = static_cast<size_t>(end - p);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  if (c < 0xC2) return 0;  // continuation byte or overlong 2-byte lead
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    *r = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3) return 0;
    // Second-byte ranges exclude overlongs (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    *r = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    *r = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Skips ASCII eight bytes at a time; returns the index of the first non-ASCII byte at or after i.
inline size_t SkipAscii(std::string_view s, size_t i) {
  const char* d = s.data();
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(d[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  const unsigned char* b = Bytes(s);
  const unsigned char* end = b + s.size();
  size_t i = 0;
  while (true) {
    i = SkipAscii(s, i);
    if (i >= s.size()) return true;
    char32_t r;
    const size_t w = DecodeValid(b + i, end, &r);
    if (w == 0) return false;
    i += w;
  }
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the lead byte of the sequence that covers position max_bytes, if any.
  size_t k = max_bytes;
  while (k > 0 && max_bytes - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  if (k < max_bytes) {
    const unsigned char* b = Bytes(s);
    char32_t r;
    const size_t w = DecodeValid(b + k, b + s.size(), &r);
    if (w > 0 && k + w > max_bytes) return s.substr(0, k);
  }
  return s.substr(0, max_bytes);
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* b = Bytes(s);
  const unsigned char* end = b + s.size();
  bool in_invalid = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t plain = SkipAscii(s, i);
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      in_invalid = false;
      if (i >= s.size()) break;
    }
    char32_t r;
    const size_t w = DecodeValid(b + i, end, &r);
    if (w == 0) {
      if (!in_invalid) out.append("\xEF\xBF\xBD");
      in_invalid = true;
      ++i;
      continue;
    }
    out.append(s.data() + i, w);
    in_invalid = false;
    i += w;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  const unsigned char* b = Bytes(s);
  const unsigned char* end = b + s.size();
  size_t count = 0;
  size_t i = 0;
  while (true) {
    const size_t plain = SkipAscii(s, i);
    count += plain - i;
    i = plain;
    if (i >= s.size()) return count;
    char32_t r;
    const size_t w = DecodeValid(b + i, end, &r);
    i += w == 0 ? 1 : w;
    ++count;
  }
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  if (i >= s.size()) {
    *width = 1;
    return kReplacement;
  }
  const unsigned char* b = Bytes(s);
  char32_t r;
  const size_t w = DecodeValid(b + i, b + s.size(), &r);
  if (w == 0) {
    *width = 1;
    return kReplacement;
  }
  *width = w;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace utf8 {

namespace {

// The start of the character ending just before position end.
size_t PrevRuneStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t width = 1;
    char32_t r = DecodeRune(s, begin, &width);
    if (!IsSpace(r)) break;
    begin += width;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = PrevRuneStart(s, end);
    if (start < begin) start = begin;
    size_t width = 1;
    char32_t r = DecodeRune(s, start, &width);
    if (start + width != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    const char32_t r = DecodeRune(s, i, &width);
    if (width == 0) width = 1;
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string Lower(std::string_view s) {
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
    char32_t r = DecodeRune(s, i, &width);
    if (r == kReplacement && width == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    size_t wa = 1, wb = 1;
    char32_t ra = DecodeRune(a, i, &wa);
    char32_t rb = DecodeRune(b, k, &wb);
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

}  // namespace utf8
}  // namespace oru::base
