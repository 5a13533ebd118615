// Compaction through the context port: the richest operation the port offers, refused when
// the summary would not be smaller than what it replaces.
#pragma once

#include "agent/runtime/ports.h"

namespace oru::agent::runtime {

// "compaction: no compressible prefix".
const base::Error& ErrNoCompressiblePrefix();

base::Result<st::Compaction> compactThroughPort(const base::Context& ctx, ContextManager& port,
                                                const st::SessionID& session,
                                                const st::BranchID& branch,
                                                const CompactionProgressFunc& progress,
                                                const st::ContextBudget& budget,
                                                const st::Model& model,
                                                const std::string& instructions);
base::Result<st::Compaction> compactWithInstructions(const base::Context& ctx,
                                                     ContextManager& port,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const CompactionProgressFunc& progress,
                                                     const st::ContextBudget& budget,
                                                     const st::Model& model,
                                                     const std::string& instructions);

}  // namespace oru::agent::runtime
