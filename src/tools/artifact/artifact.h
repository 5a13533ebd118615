// Media bytes live in the session's artifact store, not in the history: parts keep a reference,
// and bytes come back only for the newest media message a request shows.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/message.h"
#include "foundation/standard/tool.h"

namespace oru::tools::artifact {

namespace sd = foundation::standard;

inline constexpr int64_t kMaxHydrateBytes = 67108864;

base::Result<sd::ToolResult> ExternalizeToolResult(const base::Context& ctx,
                                                   sd::ArtifactStore* store,
                                                   const sd::ToolResult& result);
base::Result<sd::Message> ExternalizeMessage(const base::Context& ctx, sd::ArtifactStore* store,
                                             const sd::Message& message);
std::vector<sd::Message> PrepareMessages(const base::Context& ctx, sd::ArtifactStore* store,
                                         const std::vector<sd::Message>& messages);
int HydrationTargetIndex(const std::vector<sd::Message>& messages);
std::vector<sd::Message> SuppressMedia(const std::vector<sd::Message>& messages);

}  // namespace oru::tools::artifact
