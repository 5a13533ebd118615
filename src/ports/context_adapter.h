// The runtime's context port over the context compiler: each cycle's request is compiled from
// the session's visible history on the turn's branch.
#pragma once

#include <memory>
#include <shared_mutex>

#include "agent/context/budget.h"
#include "agent/context/builder.h"
#include "agent/runtime/ports.h"
#include "ports/session_adapter.h"

namespace oru::ports {

class ContextAdapter : public rt::ContextManager {
 public:
  // sessions may be null: requests then carry no history.
  ContextAdapter(std::shared_ptr<SessionAdapter> sessions, agent::context::BudgetCalculator calc);

  base::Result<st::ModelRequest> BuildRequest(const base::Context& ctx,
                                              const rt::ContextBuildParams& params) override;
  st::ContextBudget CalculateBudget(const st::Model& model) override;
  base::Result<st::Compaction> Compact(const base::Context& ctx, const st::SessionID& session,
                                       const st::BranchID& branch,
                                       const st::ContextBudget& budget) override;
  base::Result<rt::CompactionDecision> ShouldCompact(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const rt::CompactionCheck& check) override;

 private:
  std::shared_ptr<SessionAdapter> sessions_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<agent::context::Compiler> compiler_;
  agent::context::BudgetCalculator calc_;
};

}  // namespace oru::ports
