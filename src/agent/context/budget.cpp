#include "agent/context/budget.h"

#include <algorithm>

namespace oru::agent::context {

namespace {

int64_t PositiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

BudgetCalculator NewBudgetCalculator(int64_t system, int64_t skill, int64_t memory,
                                     int64_t margin) {
  return BudgetCalculator(system, skill, memory, margin);
}

BudgetCalculator NewDefaultBudgetCalculator() { return BudgetCalculator(4000, 6000, 6000, 2000); }

sd::ContextBudget BudgetCalculator::Calculate(const sd::Model& model) const {
  int64_t w = model.context_window > 0 ? model.context_window : 128000;
  int64_t r = std::min(w / 5, model.max_output > 0 ? model.max_output : 8192);
  int64_t m = PositiveOr(margin_, 2000);
  int64_t a = w - r - m;
  if (a < 1) a = w / 2;
  int64_t s = PositiveOr(system_, 4000);
  int64_t k = PositiveOr(skill_, 6000);
  int64_t y = PositiveOr(memory_, 6000);
  bool narrowed = false;
  if (a < s + k + y) {
    narrowed = true;
    double x = static_cast<double>(a) / static_cast<double>(s + k + y);
    s = std::max<int64_t>(256, static_cast<int64_t>(static_cast<double>(s) * x));
    k = std::max<int64_t>(256, static_cast<int64_t>(static_cast<double>(k) * x));
    y = std::max<int64_t>(256, static_cast<int64_t>(static_cast<double>(y) * x));
    if (a < s + k + y) {
      int64_t g = (s + k + y - a) / 3;
      s = std::max<int64_t>(1, s - g);
      k = std::max<int64_t>(1, k - g);
      y = std::max<int64_t>(1, y - g);
    }
  }
  int64_t h = a - (s + k + y);
  if (h < a / 4) {
    int64_t d = a / 4 - h;
    int64_t step = (d + 2) / 3;
    s = std::max<int64_t>(64, s - step);
    k = std::max<int64_t>(64, k - step);
    y = std::max<int64_t>(64, y - step);
    h = a - (s + k + y);
    narrowed = true;
  }
  sd::ContextBudget b;
  b.context_window = w;
  b.reserved_output = r;
  b.system_budget = s;
  b.skill_budget = k;
  b.memory_budget = y;
  b.history_budget = std::max<int64_t>(0, h);
  b.safety_margin = m;
  b.narrowed = narrowed;
  return b;
}

}  // namespace oru::agent::context
