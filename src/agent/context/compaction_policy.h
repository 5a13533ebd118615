// Whether a branch's history should be compacted before the next request: which leading part
// of it may be summarised (or why none may), and the decision from the projected request size
// against the pressure thresholds and the history budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/node_list.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/context_pressure.h"
#include "foundation/standard/model.h"
#include "foundation/standard/session.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

class MessageCostCache;

// The tokens of recent history a compaction aims to keep.
inline constexpr int64_t kCompactionKeepTarget = 20000;

// history borrows the nodes given to PlanCompaction; prefix is a copy.
struct CompactionPlan {
  NodeList history;                     // the visible history after the latest compaction
  std::optional<sd::Compaction> prior;  // the compaction applied to get it
  std::vector<sd::Node> prefix;         // what to summarise; empty when blocked
  std::string blocked;                  // why nothing can be compacted now; empty when not blocked
};

// The most history a compaction may leave behind; 0 (no limit) when the window is unknown.
int64_t CompactionCapacity(const sd::ContextBudget& budget, const sd::Model* model,
                           double soft_threshold);

// Without with_prefix, the plan's prefix stays empty (blocked still says whether there is one):
// for a caller that only weighs whether to compact. A cache spares re-estimating nodes seen
// before.
CompactionPlan PlanCompaction(const NodeList& nodes, const std::vector<sd::Compaction>& compactions,
                              const sd::TurnID& current_turn, int64_t capacity,
                              bool with_prefix = true, MessageCostCache* cache = nullptr);

struct CompactionThresholds {
  bool auto_compact = false;
  double soft = 0;
  double hard = 0;
  double emergency = 0;

  bool operator==(const CompactionThresholds&) const = default;
};

struct CompactionVerdict {
  bool compact = false;
  std::string reason;
  sd::ContextPressure pressure;
};

// projected is the whole request's estimate, already lowered by saved (what a shake of the
// history would free). blocked_error is the full text of the plan's blocked error.
CompactionVerdict DecideCompaction(const CompactionPlan& plan, std::string_view blocked_error,
                                   const sd::Model& model, const sd::ContextBudget& budget,
                                   int64_t projected, int64_t saved,
                                   const CompactionThresholds& thresholds);

}  // namespace oru::agent::context
