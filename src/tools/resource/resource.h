// Exact names for content: a line anchor (line number plus a short hash of the line's text) and
// a content snapshot (a hash of a whole file's bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oru::tools::resource {

struct LineAnchor {
  int line = 0;
  uint32_t hash = 0;
  // "%d#%08X"
  std::string String() const;
  bool operator==(const LineAnchor&) const = default;
};

struct Line {
  int number = 0;
  size_t start = 0;
  size_t end = 0;
  std::string_view text;  // a view into the content
  LineAnchor anchor;
};

struct ContentSnapshot {
  std::string path;
  std::string id;  // base32 of the first 16 bytes of the SHA-256, no padding: 26 characters
  std::array<uint8_t, 16> hash{};
  int64_t size = 0;
};

ContentSnapshot Snapshot(std::string_view path, std::string_view content);
LineAnchor Anchor(int line, std::string_view text);
std::vector<Line> SplitLines(std::string_view content);
base::Result<LineAnchor> ParseAnchor(std::string_view text);
// A full anchor unchanged, or a bare hash matched against exactly one of the lines.
base::Result<LineAnchor> ResolveAnchor(std::string_view text, const std::vector<Line>& lines);

}  // namespace oru::tools::resource
