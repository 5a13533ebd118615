// Visibility levels: when the history is over its budget, an outside scorer grades older units
// and each graded unit is shown in full, shortened, or hidden behind a marker for this request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/shake.h"
#include "foundation/standard/hooks.h"

namespace oru::agent::context {

// Returns the given units, or a copy in which the graded units that changed are replaced.
std::vector<SemanticUnit> ApplyContextVisibility(const base::Context& ctx,
                                                 sd::ContextVisibilityScorer* scorer,
                                                 std::string_view query,
                                                 std::vector<SemanticUnit> units,
                                                 int protected_start, const PruneContext& pc);
bool ApplyVisibilityLevel(const base::Context& ctx, const sd::ContextVisibility& level,
                          SemanticUnit& unit, const PruneContext& pc);
bool ApplyTextVisibility(SemanticUnit& unit, const sd::ContextVisibility& level);
bool ApplyToolVisibility(const base::Context& ctx, const sd::ContextVisibility& level,
                         SemanticUnit& unit, const PruneContext& pc);
std::string VisibilityUnitText(const SemanticUnit& unit);
std::string ToolCallNames(const sd::Message& message);

}  // namespace oru::agent::context
