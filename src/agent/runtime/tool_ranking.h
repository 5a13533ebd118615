// Orders the tools a cycle offers by their relevance to the user's request, through an optional
// tool ranker. Ranking only reorders: every tool that comes in goes out.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

// The tools in the ranker's order, those it did not name after them in their old order. Without a
// ranker, with fewer than 4 tools, a blank query or a failing ranker: the tools as they came.
std::vector<st::ToolDefinition> rankTools(const base::Context& ctx, st::ToolRanker* ranker,
                                          const std::string& query,
                                          const std::vector<st::ToolDefinition>& tools,
                                          const foundation::log::BaseLogger& logger = {});

}  // namespace oru::agent::runtime
