#include "agent/context/pressure.h"

#include "agent/context/estimator.h"
#include "agent/context/media_budget.h"
#include "agent/context/semantic_unit.h"

namespace oru::agent::context {

int64_t EstimateToolDefinitionTokens(const std::vector<sd::ToolDefinition>& tools) {
  int64_t total = 0;
  for (const auto& t : tools) {
    total += EstimateStringTokens(t.name) + EstimateStringTokens(t.description) + 10;
    if (!t.parameters.Empty()) total += EstimateStringTokens(t.parameters.Bytes());
  }
  return total;
}

int64_t EstimateHistoryTokensForModel(const NodeList& nodes, const sd::Compaction* compaction,
                                      const sd::Model& model, MessageCostCache* cache) {
  auto units = GroupIntoSemanticUnits(nodes, cache);
  RebaseUnitTokensForModel(units, model.ref, model.capabilities);
  int64_t total = 0;
  for (const auto& u : units) total += u.tokens;
  if (compaction) total += EstimateStringTokens(compaction->summary);
  return total;
}

int64_t EstimateProjectedInputTokens(const NodeList& nodes, const sd::Compaction* compaction,
                                     const std::vector<sd::SystemPromptSection>& sections,
                                     std::string_view extra,
                                     const std::vector<sd::ToolDefinition>& tools,
                                     const sd::Model& model, MessageCostCache* cache) {
  return EstimateHistoryTokensForModel(nodes, compaction, model, cache) +
         EstimateSystemSectionTokens(sections) + EstimateToolDefinitionTokens(tools) +
         EstimateStringTokens(extra);
}

}  // namespace oru::agent::context
