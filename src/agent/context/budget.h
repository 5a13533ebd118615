// The split of a model's context window into the budgets of one request.
#pragma once

#include <cstdint>

#include "foundation/standard/context_pressure.h"
#include "foundation/standard/model.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

// Section budgets and margin in tokens; 0 or less stands for the fallback 4000, 6000, 6000
// and 2000.
class BudgetCalculator {
 public:
  BudgetCalculator(int64_t system, int64_t skill, int64_t memory, int64_t margin)
      : system_(system), skill_(skill), memory_(memory), margin_(margin) {}

  // The history budget is never negative; when the window exceeds reserve plus margin and
  // history is not cut off at 0, the parts add up to the window exactly.
  sd::ContextBudget Calculate(const sd::Model& model) const;

 private:
  int64_t system_;
  int64_t skill_;
  int64_t memory_;
  int64_t margin_;
};

BudgetCalculator NewBudgetCalculator(int64_t system, int64_t skill, int64_t memory, int64_t margin);
BudgetCalculator NewDefaultBudgetCalculator();

}  // namespace oru::agent::context
