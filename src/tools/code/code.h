// What the code tools (Outline, SearchSymbols, ...) share: their definition's shape, the checks
// made before their arguments are read, and their plain-text report as a read result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code {

namespace sd = foundation::standard;

// A native, deferred, read-only, pure, low-risk tool that runs in parallel.
sd::ToolDefinition ReadOnlyDefinition(std::string_view name, std::string_view description,
                                      std::string parameters_schema, int64_t inline_limit);

// Refused when the code surface is off or the arguments carry uri.
base::Result<void> CheckCall(const ToolContext& tctx, std::string_view raw_arguments);

// One text part (invalid UTF-8 replaced, one final line break dropped), end of file set.
readkit::Result TextResult(std::string source, std::string text, int64_t size);

}  // namespace oru::tools::code
