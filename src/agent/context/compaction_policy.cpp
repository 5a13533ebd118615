#include "agent/context/compaction_policy.h"

#include <unordered_map>

#include <fmt/format.h>

#include "agent/context/builder.h"
#include "agent/context/compaction.h"
#include "agent/context/pressure.h"

namespace oru::agent::context {

int64_t CompactionCapacity(const sd::ContextBudget& budget, const sd::Model* model,
                           double soft_threshold) {
  int64_t window = model ? model->context_window : 0;
  int64_t capacity =
      budget.history_budget > 0 && budget.history_budget < window ? budget.history_budget : window;
  if (window > 0 && soft_threshold > 0) {
    int64_t x = static_cast<int64_t>(static_cast<double>(window) * soft_threshold) -
                budget.system_budget - budget.skill_budget - budget.memory_budget;
    if (x > 0) capacity = std::min(capacity, x);
  }
  return capacity;
}

CompactionPlan PlanCompaction(const NodeList& nodes, const std::vector<sd::Compaction>& compactions,
                              const sd::TurnID& current_turn, int64_t capacity, bool with_prefix,
                              MessageCostCache* cache) {
  CompactionPlan plan;
  auto [history, prior] = ApplyCompaction(nodes, FindApplicableCompaction(nodes, compactions));
  plan.history = std::move(history);
  if (prior) plan.prior = *prior;
  // Positions matter only against a prior compaction's boundary; most plans have none.
  std::unordered_map<std::string_view, int> position;
  if (plan.prior) {
    for (size_t i = 0; i < nodes.size(); i++)
      position.emplace(nodes[i]->id.String(), static_cast<int>(i));
  }
  auto at = [&](const sd::Node* n) {
    auto it = position.find(n->id.String());
    return it == position.end() ? -1 : it->second;
  };
  int boundary = -1;
  if (plan.prior) {
    if (auto it = position.find(plan.prior->through.String()); it != position.end())
      boundary = it->second;
  }
  // The nodes a prior compaction kept in front of the uncompacted rest.
  size_t kept = 0;
  if (boundary >= 0) {
    for (size_t i = 0; i < plan.history.size(); i++) {
      if (at(plan.history[i]) > boundary) {
        kept = i;
        break;
      }
    }
  }
  if (plan.history.size() < kept + 2) {
    plan.blocked = "not enough uncompacted history";
    return plan;
  }
  size_t length = SelectCompactionPrefixLength(plan.history, current_turn, kCompactionKeepTarget,
                                               capacity, static_cast<int64_t>(kept), cache);
  if (kept >= length) {
    plan.blocked = "the must-keep current turn covers the whole history";
  } else if (const sd::Node* last = plan.history[length - 1];
             boundary >= 0 && at(last) <= boundary) {
    plan.blocked = fmt::format("compaction boundary {} does not advance past previous {}",
                               last->id.String(), plan.prior->through.String());
  } else if (with_prefix) {
    plan.prefix.reserve(length);
    for (size_t i = 0; i < length; i++) plan.prefix.push_back(*plan.history[i]);
  }
  return plan;
}

CompactionVerdict DecideCompaction(const CompactionPlan& plan, std::string_view blocked_error,
                                   const sd::Model& model, const sd::ContextBudget& budget,
                                   int64_t projected, int64_t saved,
                                   const CompactionThresholds& t) {
  CompactionVerdict v;
  v.pressure = sd::EvaluatePressure(model.context_window, projected, budget.reserved_output,
                                    budget.safety_margin, t.soft, t.hard, t.emergency);
  const auto& p = v.pressure;
  v.reason = fmt::format("projected request uses {} of {} window tokens (soft {} hard {} emergency {})",
                         p.projected_input_tokens, p.window_tokens, p.soft_limit_tokens,
                         p.hard_limit_tokens, p.emergency_limit_tokens);
  if (!t.auto_compact) return v;
  bool blocked = !plan.blocked.empty();
  bool enough = plan.history.size() > 2;
  bool pressed = sd::AtLeast(p.level, sd::kPressureSoft);
  if (!blocked && enough && pressed) {
    v.compact = true;
  } else if (blocked && pressed) {
    v.reason += fmt::format("; nothing compressible right now ({})", blocked_error);
  }
  // Below the soft limit the compiler would still cut history to its budget, unsummarised.
  if (!v.compact && !blocked && enough && budget.history_budget > 0) {
    int64_t h = EstimateHistoryTokensForModel(plan.history, nullptr, model) - saved;
    if (h > budget.history_budget) {
      v.compact = true;
      v.reason += fmt::format("; history {} exceeds HistoryBudget {} (builder-truncation dead zone)",
                              h, budget.history_budget);
    }
  }
  return v;
}

}  // namespace oru::agent::context
