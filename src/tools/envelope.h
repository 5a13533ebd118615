// Pieces every tool result shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/standard/tool.h"

namespace oru::tools {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start.
int64_t MillisSince(Clock::time_point start);
// A result naming the call (execution id, call id and index, tool name) with its duration.
foundation::standard::ToolResult ResultFor(const foundation::standard::ToolRequest& request,
                                           Clock::time_point start);
// Invalid UTF-8 sequences removed (a cut character's partial bytes included).
std::string DropInvalidUtf8(std::string_view s);

}  // namespace oru::tools
