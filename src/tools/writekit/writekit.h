// The envelope of every writing tool: a short confirmation, redacted, never spilled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::writekit {

namespace sd = foundation::standard;

sd::ToolResult Complete(readkit::Clock::time_point start, const ToolContext& tctx,
                        const sd::ToolRequest& request, std::string_view text,
                        std::optional<sd::ArtifactRef> artifact,
                        std::optional<sd::ProcessStateTransition> transition);
sd::ToolResult Failure(readkit::Clock::time_point start, const base::Error& err,
                       const ToolContext& tctx, const sd::ToolRequest& request);

// The definition the deferred session-state writers share: native, idempotent write, low risk,
// resource-locked.
sd::ToolDefinition DeferredStateWriterDefinition(std::string name, std::string description,
                                                 std::string parameters);

}  // namespace oru::tools::writekit
