#include "agent/context/estimator.h"

#include <cstring>

#include "base/utf8.h"

namespace oru::agent::context {

namespace {

bool AllAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  size_t i = 0;
  // Several words per step so the loop stays branch-free.
  for (; i + 32 <= n; i += 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    std::memcpy(&c, p + i + 16, 8);
    std::memcpy(&d, p + i + 24, 8);
    acc |= a | b | c | d;
    if ((i & 4095) == 0 && (acc & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    std::memcpy(&a, p + i, 8);
    acc |= a;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

struct Range {
  char32_t lo, hi;
};

// Han, Hiragana, Katakana and Hangul script ranges.
constexpr Range kWideScripts[] = {
    {0x1100, 0x11FF},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x3005, 0x3005},   {0x3007, 0x3007},   {0x3021, 0x3029},   {0x302E, 0x302F},
    {0x3038, 0x303B},   {0x3041, 0x3096},   {0x309D, 0x309F},   {0x30A1, 0x30FA},
    {0x30FD, 0x30FF},   {0x3131, 0x318E},   {0x31F0, 0x31FF},   {0x3200, 0x321E},
    {0x3260, 0x327E},   {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF66, 0xFF6F},
    {0xFF71, 0xFF9D},   {0xFFA0, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1},
    {0x1AFF0, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1F200, 0x1F200}, {0x20000, 0x2A6DF},
    {0x2A700, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

bool WideScript(char32_t r) {
  if (r < 0x1100) return false;
  size_t lo = 0, hi = std::size(kWideScripts);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r > kWideScripts[mid].hi) {
      lo = mid + 1;
    } else if (r < kWideScripts[mid].lo) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t EstimateStringTokens(std::string_view text) {
  if (text.empty()) return 0;
  if (AllAscii(text)) return std::max<int64_t>(1, (2 * static_cast<int64_t>(text.size())) / 7);
  int64_t sum = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      sum += 10;
      ++i;
      continue;
    }
    size_t width = 1;
    char32_t r = base::DecodeRune(text, i, &width);
    sum += WideScript(r) ? 50 : 30;
    i += width;
  }
  return std::max<int64_t>(1, sum / 35);
}

int64_t InlineMediaTokens(const sd::Content& part) {
  if (part.type == sd::kContentImage) return 800;
  if (part.type == sd::kContentVideo) return 1600;
  return 20;
}

int64_t EstimateContents(const std::vector<sd::Content>& parts, const MediaPriceFunc& media,
                         bool deep) {
  int64_t total = 0;
  auto is = [](const std::string& t, std::string_view lit) {
    if (t.size() != lit.size()) return false;
    for (size_t i = 0; i < lit.size(); ++i) {
      if (t[i] != lit[i]) return false;
    }
    return true;
  };
  for (const auto& c : parts) {
    const auto& t = c.type.String();
    if (is(t, "text")) {
      if (c.text) total += EstimateStringTokens(c.text->text);
    } else if (is(t, "reasoning")) {
      if (c.reasoning) total += EstimateStringTokens(c.reasoning->summary);
    } else if (is(t, "tool_call")) {
      if (c.tool_call) {
        total += EstimateStringTokens(c.tool_call->name) +
                 EstimateStringTokens(c.tool_call->arguments.Bytes()) + 10;
      }
    } else if (is(t, "tool_result")) {
      if (!c.tool_result) continue;
      if (deep) {
        total += EstimateContents(c.tool_result->content, media, deep);
      } else {
        for (const auto& inner : c.tool_result->content) {
          if (inner.text) total += EstimateStringTokens(inner.text->text);
        }
      }
      total += 10;
    } else if (is(t, "image") || is(t, "video") || is(t, "audio") || is(t, "file")) {
      total += media(c);
    } else {
      total += 20;
    }
  }
  return total;
}

int64_t EstimateInlineContents(const std::vector<sd::Content>& parts) {
  static const MediaPriceFunc kInline = InlineMediaTokens;
  return EstimateContents(parts, kInline, false);
}

size_t CharCount(std::string_view text) { return base::RuneCount(text); }

namespace {

// The length of the leading run of ASCII bytes, up to limit.
size_t AsciiPrefix(std::string_view s, size_t limit) {
  limit = std::min(limit, s.size());
  size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  while (i < limit && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string_view FirstChars(std::string_view text, size_t n) {
  size_t i = AsciiPrefix(text, n);
  if (i == n || i == text.size()) return text.substr(0, i);
  n -= i;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 1;
    base::DecodeRune(text, i, &width);
    i += width;
  }
  return text.substr(0, i);
}

std::string_view LastChars(std::string_view text, size_t n) {
  if (AllAscii(text)) return n >= text.size() ? text : text.substr(text.size() - n);
  size_t count = CharCount(text);
  if (n >= count) return text;
  return text.substr(FirstChars(text, count - n).size());
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

int64_t EstimateTextTokens(std::string_view text) { return EstimateStringTokens(text); }

int64_t EstimateMessageTokens(const sd::Message& message) {
  return EstimateInlineContents(message.content) + 4;
}

int64_t EstimateSystemSectionTokens(const std::vector<sd::SystemPromptSection>& sections) {
  int64_t total = 0;
  for (const auto& s : sections) total += EstimateStringTokens(s.content);
  return total;
}

}  // namespace oru::agent::context
