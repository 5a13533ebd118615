// Estimates of the next request's input with which the runtime decides when to compact.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/context/node_list.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/model.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

class MessageCostCache;

int64_t EstimateToolDefinitionTokens(const std::vector<sd::ToolDefinition>& tools);
// The history grouped and priced for the model, plus the compaction's summary when given. A
// cache spares re-estimating nodes seen before.
int64_t EstimateHistoryTokensForModel(const NodeList& nodes, const sd::Compaction* compaction,
                                      const sd::Model& model, MessageCostCache* cache = nullptr);
// A section's stored token count is not used.
int64_t EstimateProjectedInputTokens(const NodeList& nodes, const sd::Compaction* compaction,
                                     const std::vector<sd::SystemPromptSection>& sections,
                                     std::string_view extra,
                                     const std::vector<sd::ToolDefinition>& tools,
                                     const sd::Model& model, MessageCostCache* cache = nullptr);

}  // namespace oru::agent::context
