// One model call plus one tool batch per cycle: settle the cycle's snapshot, build the request,
// stream the reply under the stall watchdog, refuse calls that must not run, run the rest, and
// record the reply and every result as conversation nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/stream.h"
#include "agent/runtime/toolrunner.h"
#include "base/clock.h"

namespace oru::agent::runtime {

class CycleEngineImpl : public CycleEngine {
 public:
  CycleEngineImpl(cycleDependencies deps, std::unique_ptr<cycleStreamConsumer> streams,
                  base::Clock& clock, foundation::log::BaseLogger logger = {});

  base::Result<CycleRunResult> Run(const base::Context& ctx, turnState& ts,
                                   const std::string& digest,
                                   const std::vector<MemoryRecall>& recall, int cycle) override;
  base::Result<void> Finalize(const base::Context& ctx, turnState& ts,
                              const std::string& reason) override;

 private:
  bool retryStreamFailure(const base::Context& ctx, turnState& ts, const base::Error& err,
                          bool handedOver, const st::CycleSnapshot& snapshot,
                          const st::ModelRequest& req);
  base::Result<void> appendCycleEvent(const base::Context& ctx, const turnState& ts,
                                      const st::CycleID& cycle, const st::RequestID& request,
                                      st::EventKind kind,
                                      const st::CycleSnapshot* snapshot = nullptr);
  void publishMediaOffload(const turnState& ts, const base::Error& err);
  // Results of a batch are guarded first; refusals are the runtime's own text. Their nodes and
  // then the events of then are one commit.
  base::Result<void> commitResults(const base::Context& ctx, turnState& ts,
                                   const std::vector<st::ToolResult>& results, bool guard,
                                   std::vector<DurableEvent> then = {});

  // Compaction at the cycle's safe point and after an overflow (cycle_engine_compaction.cpp).
  // The history the check read, for the request, when no compaction ran in between.
  base::Result<std::shared_ptr<const ContextRead>> compactAtSafePoint(const base::Context& ctx,
                                                                      turnState& ts,
                                        const std::string& memorySummary,
                                        const st::CycleSnapshot& snapshot);
  bool requestOverflows(const st::ModelRequest& req, const st::CycleSnapshot& snapshot);
  bool compactForOverflow(const base::Context& ctx, turnState& ts,
                          const st::CycleSnapshot& snapshot);
  bool recoverOverflow(const base::Context& ctx, turnState& ts, const st::CycleID& cycle,
                       const st::RequestID& request, const st::CycleSnapshot& snapshot,
                       const base::Error& err);
  base::Result<bool> reactiveCompact(const base::Context& ctx, turnState& ts,
                                     const st::CycleSnapshot& snapshot);
  base::Result<bool> compactInline(const base::Context& ctx, turnState& ts,
                                   base::TimePoint start, const CompactionDecision& decision,
                                   const st::CycleSnapshot& snapshot,
                                   const cx::CompactionInput& input);
  void logCompactionCompleted(const turnState& ts, base::TimePoint start,
                              const CompactionDecision& decision, const st::Compaction& c);

  cycleDependencies deps_;
  std::unique_ptr<cycleStreamConsumer> streams_;
  base::Clock* clock_;
  foundation::log::BaseLogger logger_;
};

// Lowers the effort one step after a loop nudge or two stagnant cycles.
st::ReasoningEffort effectiveEffort(st::ReasoningEffort effort, const turnState& ts);
std::vector<st::ToolResult> refusedToolResults(const std::vector<st::ToolCallContent>& calls,
                                               std::string_view text);
st::Message toolResultMessage(const st::ToolResult& result);
std::vector<st::ToolDefinition> narrowToolsForScope(const std::vector<st::ToolDefinition>& tools,
                                                    const st::SubagentScope* scope);

// Whether a result brings in text from outside (web, remote repositories, sub-agents, MCP).
bool guardedToolResult(const st::ToolResult& result);
// The result to commit: with a warning in front when the judge finds its outside text risky.
// At most three verdicts per turn; a failing judge leaves the result as it is.
st::ToolResult guardToolResult(const base::Context& ctx, st::ContentGuard* judge, turnState* ts,
                               const st::ToolResult& result,
                               const foundation::log::BaseLogger& logger = {});

// False for an empty answer or a bare completion word such as "Done."
bool finalizationCarriesState(std::string_view answer);

inline constexpr std::string_view kFinalizationInstruction =
    "Finalization only. Do not call tools. Summarize: completed work, incomplete work, changes, "
    "validation results, blockers, stop reason, and the safest next step. Never reply with only "
    "a completion word. Stop reason: ";

inline constexpr std::string_view kTruncatedCallsText =
    "Tool call was not executed: the response was cut off at the model's output limit, so these "
    "arguments may be incomplete. Re-send the call with complete arguments, or split it into "
    "smaller calls.";

}  // namespace oru::agent::runtime
