// The turn loop of one agent: prepares a turn, runs its cycles until the turn controller ends
// it or a cancellation stops it, and chains the next follow-up. Beside it, the loop services
// shared with the cycle engine and turn controller: steering at safe points, conversation
// nodes, turn endings and checkpoints, uncertain executions and the exit line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/ports.h"
#include "base/clock.h"

namespace oru::agent::runtime {

class Runtime;
class pumpStream;
class helperThreads;

// The uncertain tool result text.
extern const std::string_view kUncertainToolResult;

class loopServices {
 public:
  explicit loopServices(Runtime* runtime);
  ~loopServices();

  // Steering (safe point) and conversation nodes.
  base::Result<void> processSteeringSafePoint(const base::Context& ctx, turnState& ts);
  SteeringMode steeringMode() const;
  SteeringMode followUpMode() const;
  // The node unless the session has it, then the events of then, in one commit.
  base::Result<void> appendMessageNodeIfMissingWithOrigin(
      const base::Context& ctx, const st::TurnSnapshot& snap, const st::Message& msg,
      const st::NodeType& type, const std::optional<st::NodeOrigin>& origin,
      std::vector<DurableEvent> then = {});
  base::Result<void> appendMessageNodeIfMissing(const base::Context& ctx,
                                                const st::TurnSnapshot& snap,
                                                const st::Message& msg, const st::NodeType& type);
  // The node, then the events of then, in one commit.
  base::Result<void> appendAssistantNode(const base::Context& ctx, const st::TurnSnapshot& snap,
                                         const st::CycleID& cycle, const st::RequestID& request,
                                         const st::AssistantMessage& msg,
                                         std::vector<DurableEvent> then = {});
  // The nodes in order, each the child of the one before, then the events of then, in one
  // commit.
  base::Result<void> appendMessageNodes(const base::Context& ctx, const st::TurnSnapshot& snap,
                                        const std::vector<st::Message>& msgs,
                                        const st::NodeType& type,
                                        std::vector<DurableEvent> then = {});
  base::Result<bool> nodeExists(const base::Context& ctx, const st::SessionID& session,
                                const st::NodeID& node);

  // Turn endings.
  base::Result<void> completeTurn(const base::Context& ctx, turnState& ts);
  base::Result<void> pauseTurn(const base::Context& ctx, turnState& ts,
                               const st::PauseReason& reason);
  base::Result<void> saveCheckpoint(const base::Context& ctx, turnState& ts,
                                    const st::TurnStatus& status);
  st::TurnExit turnExitFor(const turnState& ts, const std::string& reason,
                           const std::string& detail);
  // Workspace change reports.
  void reportWorkspaceChanges(const base::Context& ctx, turnState& ts);
  void publishWorkspaceChanges(const base::Context& ctx, turnState& ts,
                               const platform::gitworktree::Changes& changes);
  std::string turnWorkspaceDir(const turnState& ts) const;

  // Provider streams: opened with retries before any output is handed on.
  base::Result<std::unique_ptr<st::ModelStream>> openProviderStream(const base::Context& ctx,
                                                                    const st::SessionID& session,
                                                                    st::Provider& provider,
                                                                    const st::ModelRequest& req);
  // The same, with the first attempt under way on return; the function returned completes it
  // on the caller's thread (retries and their notices come only then), and dropped uncalled it
  // calls the attempt off. provider and req must outlive it.
  std::function<base::Result<std::unique_ptr<st::ModelStream>>()> startProviderStream(
      const base::Context& ctx, const st::SessionID& session, st::Provider& provider,
      const st::ModelRequest& req);
  void publishProviderRetrying(const st::SessionID& session, int attempt, int max_attempts,
                               base::Duration wait, const base::Error* err);

  // Goal rounds and drift.
  base::Result<void> admitGoalRound(const base::Context& ctx, turnState& ts,
                                    const st::RuntimeProjection& projection);
  void recordGoalDrift(const base::Context& ctx, turnState& ts,
                       const std::vector<std::string>& paths);

  // The ranked order of the offered tools, ranked again only when the tool set changes.
  std::vector<st::ToolDefinition> orderToolsForSession(
      const base::Context& ctx, st::ToolRanker* ranker, const std::string& request,
      const std::vector<st::ToolDefinition>& tools);

  // Kept threads for a turn's short helper jobs.
  helperThreads& helpers() { return *helpers_; }

  std::optional<std::string> takeCompactionRequest();
  void requestCompaction(std::string instructions);
  // Background compaction: the loop's runner, made on first use; absent when the context port
  // offers no summarizer.
  CompactionRunner* compactionRunner();
  base::Result<void> persistCompactionResult(const base::Context& ctx,
                                             const cx::CompactionResult& result);
  void reportCompactionFailure(const CompactionFailure& failure);
  void publishCompactionFailure(const CompactionFailure& failure);
  void publishCompactionProgress(const cx::CompactionInput& input,
                                 const st::CompactionProgress& progress);

  bool digestLatched = false;
  uint64_t toolSetFingerprint = 0;
  std::optional<std::vector<st::ToolDefinition>> toolOrder;

 private:
  struct nodeRequest {
    st::TurnSnapshot snapshot;
    st::Message message;
    st::StopReason stop_reason;
    std::optional<st::Usage> usage;
    std::optional<st::NodeOrigin> origin;
  };
  // The nodes of reqs in order, the first a child of the branch's head
  // and each next one of the one before, then the events of then, in one commit.
  base::Result<void> appendConversationNodes(const base::Context& ctx,
                                             const st::TurnSnapshot& snap,
                                             const st::CycleID& cycle,
                                             const st::RequestID& request,
                                             const st::NodeType& type,
                                             const std::vector<nodeRequest>& reqs,
                                             std::vector<DurableEvent> then = {});
  std::unique_ptr<pumpStream> startAttempt(const base::Context& ctx, st::Provider& provider,
                                           const st::ModelRequest& req, int attempt);
  base::Result<std::unique_ptr<st::ModelStream>> finishProviderStream(
      const base::Context& ctx, const st::SessionID& session, st::Provider& provider,
      const st::ModelRequest& req, std::unique_ptr<pumpStream> first);
  static std::string providerLabel(const st::Provider& provider);
  static std::string modelLabel(const st::ModelRequest& req);

  Runtime* runtime_;
  // Where provider streams are opened and read; before the runner, which may use streams.
  std::unique_ptr<helperThreads> helpers_;
  std::mutex compactMu_;
  std::optional<std::string> compactRequested_;
  std::mutex compactionMu_;
  // Last, so that a run in flight stops before the services it calls go away.
  std::unique_ptr<CompactionRunner> compaction_;
};

class AgentLoop {
 public:
  AgentLoop(Runtime* runtime, std::shared_ptr<ToolRunner> tools,
            std::shared_ptr<HookRunner> hooks = nullptr);

  base::Result<void> RunTurn(const base::Context& ctx, const st::CommandEnvelope& command);
  base::Result<void> persistUserInput(const base::Context& ctx, const st::TurnID& turn,
                                      const st::CommandEnvelope& command);
  base::Result<void> reconcileUncertainTools(const base::Context& ctx,
                                             const st::TurnSnapshot& snap);
  base::Error failTurn(const base::Context& ctx, turnState& ts, const base::Error& err);
  base::Result<void> abortTurn(const base::Context& ctx, turnState& ts, const std::string& reason);
  base::Error failTurnWithoutState(const base::Context& ctx, const st::SessionID& session,
                                   const st::TurnID& turn, const base::Error& err);
  void settleTaskStatus(const base::Context& ctx, turnState& ts, const st::TaskStatus& status,
                        const std::string& reason);
  st::TurnID liveTurnID(const base::Context& ctx, const st::SessionID& session);
  // Whether the user message of this command id is in the conversation already.
  base::Result<bool> userMessageExists(const base::Context& ctx, const st::SessionID& session,
                                       const st::CommandID& command);

  void captureWorkspaceBefore(const base::Context& ctx, turnState& ts);

  loopServices& Services() { return *services_; }
  HookRunner* Hooks() { return hooks_.get(); }
  ToolRunner* Tools() { return tools_.get(); }

 private:
  struct turnResult {
    std::optional<st::CommandEnvelope> next;
  };
  base::Result<turnResult> runSingleTurn(const base::Context& ctx, st::CommandEnvelope& command);
  base::Result<turnState> prepareTurn(const base::Context& ctx, st::CommandEnvelope& command);
  base::Result<turnResult> finishCancelled(turnState& ts, const base::Error& cause);
  std::optional<st::CommandEnvelope> pendingFollowup(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     const st::CommandID& current);
  std::string memoryDigest(const base::Context& ctx, const st::SessionID& session,
                           const std::string& request);
  std::vector<MemoryRecall> recallMemories(const base::Context& ctx, const turnState& ts);
  void reconcileProcesses(const base::Context& ctx, const st::RuntimeProjection& projection);
  base::Result<st::WorkspaceScope> turnScope(const st::SessionID& session);
  st::ProjectID projectIDFor(const st::SessionID& session);
  // The ids, project, folder and time of a turn's snapshot.
  st::TurnSnapshot newSnapshot(const st::TurnID& turn, const st::SessionID& session,
                               const st::BranchID& branch, const st::WorkspaceScope& scope);
  uint64_t skillRevision();

  Runtime* runtime_;
  std::shared_ptr<ToolRunner> tools_;
  std::shared_ptr<HookRunner> hooks_;
  std::unique_ptr<loopServices> services_;
  std::unique_ptr<CycleEngine> cycleEngine_;
  std::unique_ptr<TurnController> turnController_;
};

// Pure functions of a command.
std::string extractCommandInput(const st::CommandEnvelope& command);
std::vector<st::Content> userMessageContents(const st::CommandEnvelope& command);
std::optional<st::NodeOrigin> commandOrigin(const st::CommandEnvelope& command);
st::TurnID newTurnID(base::Clock& clock);
// JSON of a command envelope with its payload spliced in unchanged.
std::string commandJSON(const st::CommandEnvelope& command);
// The "turn_failed" payload.
std::string turnFailurePayload(const base::Error& err, const st::TurnExit& exit);
std::string renderGoalRoundPrompt(const st::Goal* goal);
std::vector<st::GoalDrift> outOfScopeChanges(const st::GoalScope* scope,
                                             const std::vector<std::string>& paths,
                                             base::TimePoint now);
// Waits d on the clock; false when ctx ended first.
bool sleepContext(base::Clock& clock, const base::Context& ctx, base::Duration d);

}  // namespace oru::agent::runtime
