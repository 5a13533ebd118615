// The ports of the agent runtime: the small interfaces through which turns reach sessions,
// context, models, tools, memory, artifacts and processes. Optional capabilities are further
// interfaces looked for on the object given as a primary port (dynamic_cast).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/context_pressure.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/session.h"
#include "foundation/standard/subagent.h"
#include "foundation/standard/task_state.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

using EventQueue = std::shared_ptr<base::Channel<st::EventEnvelope>>;

// Provider lookup by id; null when there is none.
class ProviderRegistry {
 public:
  virtual ~ProviderRegistry() = default;
  virtual std::shared_ptr<st::Provider> Get(const st::ProviderID& id) = 0;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual base::Result<st::Model> DefaultModel(const base::Context& ctx) = 0;
  virtual base::Result<st::Model> ResolveModel(const base::Context& ctx,
                                               const st::ModelRef& ref) = 0;
};

class CapabilityManager {
 public:
  virtual ~CapabilityManager() = default;
  virtual base::Result<st::CycleSnapshot> CreateCycleSnapshot(const base::Context& ctx,
                                                              const st::TurnSnapshot& turn,
                                                              const st::CycleID& cycle,
                                                              const st::ModelRef& model) = 0;
};

// Optional on CapabilityManager.
class SkillRevisionSource {
 public:
  virtual ~SkillRevisionSource() = default;
  virtual uint64_t SkillRevision() = 0;
};

// What a cycle asks the skill router with.
struct RouteInput {
  std::string query;
  int topK = 0;  // below 1: the router's default
  std::vector<std::string> availableTools;
  std::vector<st::SkillScope> allowedScopes;  // empty: every scope
  std::string workingDirectory;
};

// Skill candidates for a request; never fails. Only the cycle engine calls it. Revision 0 is the
// current catalogue; a revision the router no longer keeps gives no candidates.
class SkillRouter {
 public:
  virtual ~SkillRouter() = default;
  virtual st::SkillRouting RouteContext(const base::Context& ctx, uint64_t revision,
                                        const RouteInput& input) = 0;
};

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Commits the event and reduces it into the projection before returning it with its Seq.
  virtual base::Result<st::EventEnvelope> AppendDurable(
      const base::Context& ctx, const st::SessionID& session, const st::TurnID& turn,
      const st::CycleID& cycle, const st::RequestID& request, const st::EventType& type,
      std::string payload) = 0;
  virtual base::Result<uint64_t> LastDurableSeq(const base::Context& ctx,
                                                const st::SessionID& session) = 0;
  virtual base::Result<st::RuntimeProjection> Projection(const base::Context& ctx,
                                                         const st::SessionID& session) = 0;
  virtual base::Result<st::SessionTreeView> SessionTree(const base::Context& ctx,
                                                        const st::SessionID& session) = 0;
  virtual base::Result<std::vector<st::SubagentView>> Subagents(const base::Context& ctx,
                                                                const st::SessionID& session) = 0;
  // Durable events after the cursor, then live ones, in order; closed when ctx ends.
  virtual base::Result<EventQueue> SubscribeDurable(const base::Context& ctx,
                                                    const st::EventCursor& cursor) = 0;
};

// One durable event of a batch, as AppendDurable takes it.
struct DurableEvent {
  st::TurnID turn;
  st::CycleID cycle;
  st::RequestID request;
  st::EventType type;
  std::string payload;
};

// Optional on SessionPort: a step's durable events committed together, in order; all are
// stored and reduced, or none is.
class SessionBatchPort {
 public:
  virtual ~SessionBatchPort() = default;
  virtual base::Result<std::vector<st::EventEnvelope>> AppendDurableBatch(
      const base::Context& ctx, const st::SessionID& session, std::vector<DurableEvent> events) = 0;
};

// The events in one commit where the port offers batches, else one by one in order.
inline base::Result<void> AppendDurableEvents(SessionPort& sessions, const base::Context& ctx,
                                              const st::SessionID& session,
                                              std::vector<DurableEvent> events) {
  if (auto* batch = dynamic_cast<SessionBatchPort*>(&sessions)) {
    ORU_TRY(batch->AppendDurableBatch(ctx, session, std::move(events)));
    return base::Ok();
  }
  for (auto& e : events) {
    ORU_TRY(sessions.AppendDurable(ctx, session, e.turn, e.cycle, e.request, e.type,
                                   std::move(e.payload)));
  }
  return base::Ok();
}

// Optional on SessionPort: reads of the seq of a session's last durable event committed in this
// process, from memory and without waiting.
class DurableSeqSource {
 public:
  virtual ~DurableSeqSource() = default;
  virtual base::Result<std::function<uint64_t()>> DurableSeqReader(
      const base::Context& ctx, const st::SessionID& session) = 0;
};

// The outcome of a lock attempt; release is callable (and does nothing when not needed).
struct SessionLock {
  std::function<void()> release;
  bool taken = false;
};

// Optional on SessionPort: the cross-process session writer lock. Never waits.
class SessionLockPort {
 public:
  virtual ~SessionLockPort() = default;
  virtual base::Result<SessionLock> AcquireSessionLock(const st::SessionID& session) = 0;
  virtual bool IsSessionLocked(const st::SessionID& session) = 0;
};

class SessionRefreshPort {
 public:
  virtual ~SessionRefreshPort() = default;
  virtual base::Result<void> RefreshSession(const base::Context& ctx,
                                            const st::SessionID& session) = 0;
};

class SessionClonePort {
 public:
  virtual ~SessionClonePort() = default;
  virtual base::Result<st::SessionID> CloneSession(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   std::string_view title) = 0;
  virtual base::Result<st::SessionID> ForkSession(const base::Context& ctx,
                                                  const st::SessionID& session,
                                                  std::string_view title,
                                                  const st::NodeID& from) = 0;
};

class SessionControlPort {
 public:
  virtual ~SessionControlPort() = default;
  virtual base::Result<st::BranchRef> CreateBranch(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   std::string_view name,
                                                   const st::NodeID& from) = 0;
  virtual base::Result<void> Rewind(const base::Context& ctx, const st::SessionID& session,
                                    const st::NodeID& node) = 0;
  virtual base::Result<void> SwitchBranch(const base::Context& ctx, const st::SessionID& session,
                                          const st::BranchID& branch) = 0;
};

class SessionHotPathLookup {
 public:
  virtual ~SessionHotPathLookup() = default;
  virtual base::Result<st::NodeID> BranchHead(const base::Context& ctx,
                                              const st::SessionID& session,
                                              const st::BranchID& branch) = 0;
  virtual base::Result<bool> NodeExists(const base::Context& ctx, const st::SessionID& session,
                                        const st::NodeID& node) = 0;
};

class GoalWriter {
 public:
  virtual ~GoalWriter() = default;
  virtual base::Result<std::optional<st::Goal>> MutateGoal(const base::Context& ctx,
                                                           const st::SessionID& session,
                                                           const st::GoalMutation& mutation) = 0;
};

class GoalActivation {
 public:
  virtual ~GoalActivation() = default;
  virtual bool GoalArmed(const st::SessionID& session) = 0;
};

class TaskStateWriter {
 public:
  virtual ~TaskStateWriter() = default;
  virtual base::Result<void> UpdateTaskState(const base::Context& ctx, const st::SessionID& session,
                                             const st::TurnID& turn,
                                             const st::TaskStateUpdate& update) = 0;
};

struct MemoryRecall {
  std::string id;
  std::string text;
  bool operator==(const MemoryRecall&) const = default;
};

// A read of a branch's history made by the context port's compaction check. Handed back with
// the request built after it, it spares a second read while the session has not changed; what
// it holds is the port's own.
class ContextRead {
 public:
  virtual ~ContextRead() = default;
};

// What the cycle engine hands the context port for one request.
struct ContextBuildParams {
  st::SessionID session_id;
  st::BranchID branch_id;
  st::TurnSnapshot turn_snapshot;
  st::CycleSnapshot cycle_snapshot;
  std::string memory_summary;
  std::vector<MemoryRecall> memory_recall;
  bool memory_available = false;
  std::optional<st::TaskProgress> progress;
  std::optional<st::TaskState> task;
  std::optional<st::Goal> goal;
  bool suppress_media = false;
  bool is_resuming = false;
  std::string user_prompt;
  st::SkillRouting skill_routing;
  std::vector<st::Content> frozen_system;
  // The compaction check's read of this branch, if any; the port reads again when stale.
  std::shared_ptr<const ContextRead> read;
};

struct CompactionCheck {
  st::ContextBudget budget;
  st::Model model;
  std::vector<st::ToolDefinition> tools;
  std::vector<st::SkillSummary> skills;
  std::vector<std::string> deferred_tools;
  std::vector<std::string> deferred_tool_catalog;
  std::string memory_summary;
  bool memory_available = false;
  std::optional<st::TaskProgress> progress;
  std::optional<st::TaskState> task;
  std::string working_directory;
  bool is_resuming = false;
  std::optional<st::SubagentScope> subagent_scope;
};

struct CompactionDecision {
  bool should_compact = false;
  std::string reason;
  st::ContextPressure pressure;
  std::shared_ptr<const ContextRead> read;  // the history the decision was made on, if shared
};

class ContextManager {
 public:
  virtual ~ContextManager() = default;
  virtual base::Result<st::ModelRequest> BuildRequest(const base::Context& ctx,
                                                      const ContextBuildParams& params) = 0;
  virtual st::ContextBudget CalculateBudget(const st::Model& model) = 0;
  // The record comes back not yet stored.
  virtual base::Result<st::Compaction> Compact(const base::Context& ctx,
                                               const st::SessionID& session,
                                               const st::BranchID& branch,
                                               const st::ContextBudget& budget) = 0;
  virtual base::Result<CompactionDecision> ShouldCompact(const base::Context& ctx,
                                                         const st::SessionID& session,
                                                         const st::BranchID& branch,
                                                         const CompactionCheck& check) = 0;
};

using CompactionProgressFunc = std::function<void(const st::CompactionProgress&)>;

// Optional compaction operations of a ContextManager, richest first.
class ProgressReportingContextManager {
 public:
  virtual ~ProgressReportingContextManager() = default;
  virtual base::Result<st::Compaction> CompactForModelWithProgress(
      const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
      const st::ContextBudget& budget, const st::Model& model, std::string_view instructions,
      const CompactionProgressFunc& progress) = 0;
};

class ModelAwareContextManager {
 public:
  virtual ~ModelAwareContextManager() = default;
  virtual base::Result<st::Compaction> CompactForModel(
      const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
      const st::ContextBudget& budget, const st::Model& model, std::string_view instructions) = 0;
};

class InstructionalContextManager {
 public:
  virtual ~InstructionalContextManager() = default;
  virtual base::Result<st::Compaction> CompactWithInstructions(const base::Context& ctx,
                                                               const st::SessionID& session,
                                                               const st::BranchID& branch,
                                                               const st::ContextBudget& budget,
                                                               std::string_view instructions) = 0;
};

class MemorySummarySource {
 public:
  virtual ~MemorySummarySource() = default;
  // The digest and whether it is usable.
  virtual std::pair<std::string, bool> MemorySummary(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     std::string_view query) = 0;
};

// Optional on MemorySummarySource.
class MemoryRecallSource {
 public:
  virtual ~MemoryRecallSource() = default;
  virtual base::Result<std::vector<MemoryRecall>> RankedRecall(const base::Context& ctx,
                                                               const st::SessionID& session,
                                                               std::string_view query,
                                                               int limit) = 0;
};

// Tool lookup for a cycle; only the tool runner calls it.
class ToolResolver {
 public:
  virtual ~ToolResolver() = default;
  // The executable tool behind a name the model called, or null when none may run.
  virtual std::shared_ptr<st::Tool> Resolve(std::string_view name,
                                            const st::CycleSnapshot& snapshot) = 0;
};

// The ask-the-user channel of the tools framework; only the tool runner calls it.
class Asker {
 public:
  virtual ~Asker() = default;
};

// Tools that exist for one session only; only the cycle engine calls it.
class SessionTools {
 public:
  virtual ~SessionTools() = default;
  virtual std::vector<st::ToolDefinition> Definitions(const st::SessionID& session) = 0;
};

// Unfinished processes of an earlier process, handed over at turn start.
class ProcessReconciler {
 public:
  virtual ~ProcessReconciler() = default;
  virtual std::vector<st::ProcessState> Reconcile(const base::Context& ctx,
                                                  const std::vector<st::ProcessState>& live) = 0;
};

// Optional on ProcessReconciler.
class TurnStopper {
 public:
  virtual ~TurnStopper() = default;
  virtual std::vector<st::ProcessState> StopTurn(const base::Context& ctx,
                                                 const st::SessionID& session,
                                                 const st::TurnID& turn) = 0;
};

class SessionArtifactResolver {
 public:
  virtual ~SessionArtifactResolver() = default;
  virtual base::Result<std::shared_ptr<st::ArtifactStore>> ArtifactsForSession(
      const base::Context& ctx, const st::SessionID& session) = 0;
};

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // Not found (false, no error) for a missing checkpoint or one of another turn.
  virtual base::Result<std::optional<st::TurnCheckpoint>> Load(const base::Context& ctx,
                                                               const st::SessionID& session,
                                                               const st::TurnID& turn) = 0;
  virtual base::Result<void> Save(const base::Context& ctx, const st::SessionID& session,
                                  const st::TurnCheckpoint& checkpoint) = 0;
};

class TransientEventBus {
 public:
  virtual ~TransientEventBus() = default;
  // Never blocks beyond the bus's bounded wait.
  virtual void Publish(const st::EventEnvelope& event) = 0;
  // The cancel function may be called any number of times.
  virtual std::pair<EventQueue, std::function<void()>> Subscribe(const st::SessionID& session) = 0;
};

// Optional on TransientEventBus: a subscription whose transient events carry in seq what
// durable_seq gave when each was queued, so that a reader can keep them after the durable events
// written before them.
class MarkedTransientBus {
 public:
  virtual ~MarkedTransientBus() = default;
  virtual std::pair<EventQueue, std::function<void()>> SubscribeMarked(
      const st::SessionID& session, std::function<uint64_t()> durable_seq) = 0;
};

struct DropStats {
  st::SessionID session_id;
  int subscribers = 0;
  uint64_t dropped = 0;
  uint64_t must_deliver_dropped = 0;
  bool operator==(const DropStats&) const = default;
};

// Optional on TransientEventBus.
class TransientLossRecorder {
 public:
  virtual ~TransientLossRecorder() = default;
  virtual std::vector<DropStats> GetDropStats() = 0;
  virtual void RecordMergeLoss(const st::SessionID& session, bool must_deliver) = 0;
};

class MediaCommandRunner {
 public:
  virtual ~MediaCommandRunner() = default;
  virtual base::Result<st::CommandAck> RunMediaCommand(const base::Context& ctx,
                                                       const st::CommandEnvelope& command) = 0;
};

// Told of every completed turn; must return at once.
class MemoryTurnObserver {
 public:
  virtual ~MemoryTurnObserver() = default;
  virtual void OnTurnCompleted(const st::SessionID& session) = 0;
};

// The structured error of a refused port-less operation: class "permanent", recovery "fail".
base::Error PermanentError(std::string_view code, std::string message);

}  // namespace oru::agent::runtime
