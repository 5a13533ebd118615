// Per turn, the time spent waiting for a human.
#include "agent/runtime/runtime.h"

namespace oru::agent::runtime {

void TurnWaits::Add(const st::TurnID& turn, base::Duration d) {
  if (turn.Empty() || d <= base::Duration::zero()) return;
  std::lock_guard lk(mu_);
  byTurn_[turn] += d;
}

base::Duration TurnWaits::Take(const st::TurnID& turn) {
  if (turn.Empty()) return base::Duration::zero();
  std::lock_guard lk(mu_);
  auto it = byTurn_.find(turn);
  if (it == byTurn_.end()) return base::Duration::zero();
  base::Duration d = it->second;
  byTurn_.erase(it);
  return d;
}

}  // namespace oru::agent::runtime
