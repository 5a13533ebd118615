#include "ports/context_adapter.h"

namespace oru::ports {

namespace ctxm = agent::context;

ContextAdapter::ContextAdapter(std::shared_ptr<SessionAdapter> sessions,
                               ctxm::BudgetCalculator calc)
    : sessions_(std::move(sessions)),
      compiler_(ctxm::NewCompilerWithBudgetCalculator(calc)),
      calc_(calc) {}

base::Result<st::ModelRequest> ContextAdapter::BuildRequest(const base::Context& ctx,
                                                            const rt::ContextBuildParams& p) {
  std::shared_ptr<ctxm::Compiler> compiler;
  {
    std::shared_lock lk(mu_);
    compiler = compiler_;
  }
  std::vector<st::Node> history;
  std::vector<st::Compaction> compactions;
  if (sessions_) {
    auto handle = ORU_TRY(sessions_->getHandle(ctx, p.session_id));
    auto snap = ORU_TRY(handle->ContextSnapshot(p.branch_id));
    history = std::move(snap.nodes);
    compactions = snap.state.compactions;
  }
  ctxm::BuildInput in;
  in.session_id = p.session_id;
  in.branch_id = p.branch_id;
  in.turn_snapshot = p.turn_snapshot;
  in.cycle_snapshot = p.cycle_snapshot;
  in.history = history;
  in.compactions = compactions;
  in.memory_summary = p.memory_summary;
  in.goal = p.goal ? &*p.goal : nullptr;
  for (const auto& r : p.memory_recall) in.memory_recall.push_back({st::MemoryID(r.id), r.text});
  in.progress = p.progress ? &*p.progress : nullptr;
  in.task = p.task ? &*p.task : nullptr;
  in.suppress_media = p.suppress_media;
  in.skill_routing = p.skill_routing;
  in.frozen_system = p.frozen_system;
  const st::Model& model = p.cycle_snapshot.model;
  if (model.max_output > 0) in.max_tokens = model.max_output;
  return compiler->CompileContext(ctx, in);
}

st::ContextBudget ContextAdapter::CalculateBudget(const st::Model& model) {
  std::shared_lock lk(mu_);
  return calc_.Calculate(model);
}

base::Result<st::Compaction> ContextAdapter::Compact(const base::Context&, const st::SessionID&,
                                                     const st::BranchID&,
                                                     const st::ContextBudget&) {
  return rt::PermanentError("context.compaction_unavailable",
                            "compaction is not available through this context port");
}

base::Result<rt::CompactionDecision> ContextAdapter::ShouldCompact(const base::Context&,
                                                                   const st::SessionID&,
                                                                   const st::BranchID&,
                                                                   const rt::CompactionCheck&) {
  return rt::CompactionDecision{};
}

}  // namespace oru::ports
