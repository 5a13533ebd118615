// The result text of a successful run: value and console lines within their budgets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/code/runcode/internal/script.h"

namespace oru::tools::code::runcode {

inline constexpr size_t kResultBudget = 262144;
inline constexpr size_t kLogBudget = 65536;

struct Rendered {
  std::string text;
  bool truncated = false;
};

std::string RenderLogs(const std::vector<ConsoleEntry>& entries, size_t max);
// The value JSON within budget bytes; clipped tells whether it was cut.
std::string ClipValueJSON(std::string_view value, size_t budget, bool& clipped);
std::string TrimEscapedBody(std::string_view body, size_t limit);
Rendered RenderResult(std::string_view value, const std::vector<ConsoleEntry>& entries);

}  // namespace oru::tools::code::runcode
