#include "agent/runtime/compaction_runner.h"

namespace oru::agent::runtime {

const base::Error& ErrNoCompressiblePrefix() {
  static const base::Error err = base::Error::Sentinel("compaction: no compressible prefix");
  return err;
}

base::Result<st::Compaction> compactThroughPort(const base::Context& ctx, ContextManager& port,
                                                const st::SessionID& session,
                                                const st::BranchID& branch,
                                                const CompactionProgressFunc& progress,
                                                const st::ContextBudget& budget,
                                                const st::Model& model,
                                                const std::string& instructions) {
  if (auto* p = dynamic_cast<ProgressReportingContextManager*>(&port); p && progress) {
    return p->CompactForModelWithProgress(ctx, session, branch, budget, model, instructions,
                                          progress);
  }
  if (auto* p = dynamic_cast<ModelAwareContextManager*>(&port)) {
    return p->CompactForModel(ctx, session, branch, budget, model, instructions);
  }
  if (auto* p = dynamic_cast<InstructionalContextManager*>(&port); p && !instructions.empty()) {
    return p->CompactWithInstructions(ctx, session, branch, budget, instructions);
  }
  return port.Compact(ctx, session, branch, budget);
}

base::Result<st::Compaction> compactWithInstructions(const base::Context& ctx,
                                                     ContextManager& port,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const CompactionProgressFunc& progress,
                                                     const st::ContextBudget& budget,
                                                     const st::Model& model,
                                                     const std::string& instructions) {
  auto c = ORU_TRY(
      compactThroughPort(ctx, port, session, branch, progress, budget, model, instructions));
  if (c.token_before > 0 && c.token_after >= c.token_before) return ErrNoCompressiblePrefix();
  return c;
}

}  // namespace oru::agent::runtime
