#include "tools/resource/resource.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"

namespace oru::tools::resource {

std::string LineAnchor::String() const { return fmt::format("{}#{:08X}", line, hash); }

LineAnchor Anchor(int line, std::string_view text) {
  std::string digest = base::Sha256(text);
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(digest[i])); };
  return {line, (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)};
}

ContentSnapshot Snapshot(std::string_view path, std::string_view content) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string digest = base::Sha256(content);
  ContentSnapshot s;
  s.path = std::string(path);
  std::memcpy(s.hash.data(), digest.data(), 16);
  uint64_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : s.hash) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      s.id += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) s.id += kAlphabet[(buffer << (5 - bits)) & 31];
  s.size = static_cast<int64_t>(content.size());
  return s;
}

std::vector<Line> SplitLines(std::string_view content) {
  if (content.empty()) return {Line{1, 0, 0, content, Anchor(1, "")}};
  std::vector<Line> lines;
  lines.reserve(std::count(content.begin(), content.end(), '\n') + 1);
  size_t s = 0;
  int n = 1;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\n') continue;
    size_t end = (i > s && content[i - 1] == '\r') ? i - 1 : i;
    std::string_view text = content.substr(s, end - s);
    lines.push_back({n, s, end, text, Anchor(n, text)});
    s = i + 1;
    ++n;
  }
  if (s < content.size()) {
    std::string_view text = content.substr(s);
    lines.push_back({n, s, content.size(), text, Anchor(n, text)});
  }
  return lines;
}

namespace {

bool ParseHex32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

base::Result<LineAnchor> ParseAnchor(std::string_view text) {
  auto fail = [&] { return base::Errorf("invalid line anchor {}", base::Quote(text)); };
  std::string_view t = base::ascii::TrimSpace(text);
  size_t hash_at = t.find('#');
  if (hash_at == std::string_view::npos || hash_at == 0 || hash_at + 1 == t.size()) return fail();
  std::string_view num = t.substr(0, hash_at);
  if (num.starts_with('+')) num.remove_prefix(1);
  int64_t line = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), line);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || line < 1 ||
      line > INT32_MAX) {
    return fail();
  }
  std::string_view hex = t.substr(hash_at + 1);
  uint32_t hash = 0;
  if (hex.starts_with('+') || hex.starts_with('-') || !ParseHex32(hex, hash)) return fail();
  return LineAnchor{static_cast<int>(line), hash};
}

base::Result<LineAnchor> ResolveAnchor(std::string_view text, const std::vector<Line>& lines) {
  if (auto full = ParseAnchor(text)) return *full;
  std::string_view bare = base::ascii::TrimSpace(text);
  if (bare.starts_with('#')) bare.remove_prefix(1);
  uint32_t hash = 0;
  if (bare.size() != 8 || bare.starts_with('+') || bare.starts_with('-') ||
      !ParseHex32(bare, hash)) {
    return base::Errorf(
        "invalid line anchor {}; use the line#hash that read printed, for example 12#DFC28B07",
        base::Quote(text));
  }
  std::vector<int> matches;
  for (const auto& l : lines) {
    if (l.anchor.hash == hash) matches.push_back(l.number);
  }
  std::string upper;
  for (char c : bare) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (matches.size() == 1) return LineAnchor{matches[0], hash};
  if (matches.empty()) {
    return base::Errorf(
        "anchor hash {} matches no line; re-read the file and copy the anchor it printed", upper);
  }
  if (matches.size() > 5) matches.resize(5);
  return base::Errorf("anchor hash {} matches lines [{}]; use the full line#hash form", upper,
                      fmt::join(matches, " "));
}

}  // namespace oru::tools::resource
