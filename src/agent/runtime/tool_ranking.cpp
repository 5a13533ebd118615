/*
 * Puts the tools the ranker names in front and lets the rest follow in their incoming order. The
 * ranker answers with ids, which are matched to tool names byte for byte. Its failure is logged at
 * debug level and does not reach the caller.
 */
#include "agent/runtime/tool_ranking.h"

#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

std::vector<st::ToolDefinition> rankTools(const base::Context& ctx, st::ToolRanker* ranker,
                                          const std::string& query,
                                          const std::vector<st::ToolDefinition>& tools,
                                          const log::BaseLogger& logger) {
  if (!ranker || tools.size() < 4) return tools;
  if (base::utf8::TrimSpace(query).empty()) return tools;
  st::RankedItems items;
  items.reserve(tools.size());
  // The keys are views into the names held by tools, which does not change during the call.
  std::unordered_map<std::string_view, const st::ToolDefinition*> byName;
  byName.reserve(tools.size());
  for (const auto& t : tools) {
    items.push_back({t.name, t.name + "\n\n" + t.description});
    byName[t.name] = &t;  // a later tool of the same name wins
  }
  auto places = ranker->RankTools(ctx, query, items);
  if (!places) {
    logger.Debug("tool ranking unavailable", log::String("component", "runtime"),
                 log::String("error", places.error().Message()));
    return tools;
  }
  std::vector<st::ToolDefinition> out;
  out.reserve(tools.size());
  std::unordered_set<std::string_view> placed;
  placed.reserve(tools.size());
  for (const auto& p : *places) {
    auto it = byName.find(p.id);
    if (it == byName.end() || placed.contains(it->first)) continue;
    out.push_back(*it->second);
    placed.insert(it->first);
  }
  // Placement goes by name, so a placed name also drops its other definitions: x, y, x, z with the
  // answer x gives the later x, then y, z.
  for (const auto& t : tools)
    if (!placed.contains(t.name)) out.push_back(t);
  return out;
}

}  // namespace oru::agent::runtime
