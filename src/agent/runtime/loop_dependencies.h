// The seams between the turn loop and the cycle engine, turn controller and tool runner: the
// state of one running turn, the dependency bundles those services are made from, and the
// interfaces the loop calls them through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/compaction_runner.h"
#include "agent/runtime/config.h"
#include "agent/runtime/ports.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/observability/runtime.h"
#include "foundation/task/evaluator.h"
#include "platform/gitworktree/snapshot.h"

namespace oru::agent::runtime {

class Runtime;
class loopServices;

// The state of one running turn, owned by the turn thread.
struct turnState {
  st::TurnSnapshot snapshot;
  std::optional<st::TaskProgress> progress;
  std::optional<st::TaskState> task;
  std::optional<st::Goal> goal;
  std::optional<st::SubagentScope> scope;
  bool isResuming = false;
  bool paused = false;
  st::PauseReason pauseReason;
  bool aborted = false;
  base::TimePoint startedAt = base::ZeroTime();
  foundation::task::BudgetState budget;
  std::string lastErrorFingerprint;
  std::optional<st::CommandEnvelope> nextCommand;
  int guarded = 0;
  std::vector<st::RankedItem> steps;
  int loopNudges = 0;
  int loopAdvisories = 0;
  int noProgressStrikes = 0;
  int truncationRecoveries = 0;
  int turnEndBlocks = 0;
  int reactiveCompactions = 0;
  bool externalEffects = false;
  int verifyAttempts = 0;
  std::string capturedReport;
  int mediaOffloads = 0;
  int streamRetryStrikes = 0;
  platform::gitworktree::Snapshot workspaceBefore;
  bool workspaceTracked = false;
  // The tree before the turn is read beside the first model request; nothing may change it, or
  // read workspaceBefore, before awaitWorkspaceBefore. Last, so it is waited for before the rest
  // of the state goes.
  std::future<void> workspaceBeforeTaken;
  void awaitWorkspaceBefore() {
    if (workspaceBeforeTaken.valid()) workspaceBeforeTaken.get();
  }
};

struct CycleRunResult {
  foundation::task::CycleOutcome outcome;
  st::CycleSnapshot snapshot;
  bool forceContinue = false;
  bool paused = false;     // the tool batch paused the turn itself
  std::string haltReason;  // non-empty: abort the turn with it
  bool retry = false;      // run the cycle again
};

// One model call plus one tool batch per Run.
class CycleEngine {
 public:
  virtual ~CycleEngine() = default;
  virtual base::Result<CycleRunResult> Run(const base::Context& ctx, turnState& ts,
                                           const std::string& digest,
                                           const std::vector<MemoryRecall>& recall, int cycle) = 0;
  // The finalization pass of a stalled or limited turn.
  virtual base::Result<void> Finalize(const base::Context& ctx, turnState& ts,
                                      const std::string& reason) = 0;
};

struct Observation {
  foundation::task::DecisionKind kind = foundation::task::DecisionContinue;
  std::string reason;
};

class TurnController {
 public:
  virtual ~TurnController() = default;
  virtual base::Result<Observation> ObserveCycle(const base::Context& ctx, turnState& ts,
                                                 const foundation::task::CycleOutcome& outcome,
                                                 const st::CycleSnapshot& snapshot) = 0;
  // Whether the turn goes on.
  virtual base::Result<bool> Transition(const base::Context& ctx, turnState& ts,
                                        foundation::task::DecisionKind kind,
                                        const std::string& reason) = 0;
  // Rebuilds the correction counters of a resumed turn from the session.
  virtual base::Result<void> restoreCorrectionLadders(const base::Context& ctx, turnState& ts) = 0;
};

// The user's hooks around tool use and at turn end; run by the tool runner and the turn
// controller, never by the runtime itself.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
};

// The agent's tool runner as far as the runtime reaches it.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual void ForgetSessionGrants(const st::SessionID& session) = 0;
  virtual void clearApprovalStreak(const st::TurnID& turn) = 0;
  // Authorises a call made inside a running call of the session (a script's nested call) as a
  // batch would, and runs it within the tool's time limit; a refusal is an error whose message
  // is the text the model would read.
  virtual base::Result<st::ToolResult> RunNested(const base::Context& ctx, st::Tool& tool,
                                                 const st::ToolRequest& request) = 0;
};

// What the cycle engine is made from.
struct cycleDependencies {
  std::function<RuntimeConfig()> config;
  foundation::observability::Runtime observability;
  SessionPort* sessions = nullptr;
  CapabilityManager* capabilities = nullptr;
  ContextManager* context = nullptr;
  ProviderRegistry* providers = nullptr;
  SkillRouter* skills = nullptr;
  ToolRunner* tools = nullptr;
  SessionTools* sessionTools = nullptr;
  TransientEventBus* transient = nullptr;
  std::function<base::Result<void>(const base::Context&, turnState&)> processSteering;
  std::function<base::Result<std::unique_ptr<st::ModelStream>>(
      const base::Context&, const st::SessionID&, st::Provider&, const st::ModelRequest&)>
      openProviderStream;
  // Sends the request while the caller goes on; the function returned completes the open as
  // openProviderStream would, and dropped uncalled calls the request off. Absent: the cycle
  // records its start before it opens.
  std::function<std::function<base::Result<std::unique_ptr<st::ModelStream>>()>(
      const base::Context&, const st::SessionID&, st::Provider&, const st::ModelRequest&)>
      startProviderStream;
  std::function<void(const st::SessionID&, int, int, base::Duration, const base::Error*)>
      publishProviderRetrying;
  // The node, then the events of the last argument, in one commit.
  std::function<base::Result<void>(const base::Context&, const st::TurnSnapshot&,
                                   const st::CycleID&, const st::RequestID&,
                                   const st::AssistantMessage&, std::vector<DurableEvent>)>
      appendAssistantNode;
  // The nodes in order, each the child of the one before, then the events of the last
  // argument, in one commit.
  std::function<base::Result<void>(const base::Context&, const st::TurnSnapshot&,
                                   const std::vector<st::Message>&, const st::NodeType&,
                                   std::vector<DurableEvent>)>
      appendMessageNodes;
  std::function<std::optional<std::string>()> takeCompactionRequest;
  std::function<CompactionRunner*()> compactionRunner;
  std::function<base::Result<void>(const base::Context&, const cx::CompactionResult&)>
      persistCompaction;
  std::function<void(const CompactionFailure&)> reportCompactionFailed;
  std::function<std::vector<st::ToolDefinition>(const base::Context&, st::ToolRanker*,
                                                const std::string&,
                                                const std::vector<st::ToolDefinition>&)>
      toolOrder;
  // The judge installed at this moment, or none; absent: results are committed as returned.
  std::function<std::shared_ptr<st::ContentGuard>()> contentGuard;
  // Fetched once per cycle for the ranking of its tools; absent: the given order.
  std::function<std::shared_ptr<st::ToolRanker>()> toolRanker;
};

// What the turn controller is made from.
struct turnDependencies {
  std::function<RuntimeConfig()> config;
  std::function<HookRunner*()> turnEndHooks;
  foundation::observability::Runtime observability;
  SessionPort* sessions = nullptr;
  TransientEventBus* transient = nullptr;
  // The judges installed at this moment, asked at every use; absent or none: the fixed rules.
  std::function<std::shared_ptr<st::ProgressScorer>()> progressScore;
  std::function<std::shared_ptr<st::BlockerClassifier>()> blockerClassify;
  std::function<std::shared_ptr<st::FinalResponseClassifier>()> finalClassify;
  std::function<std::shared_ptr<st::AnswerVerifier>()> answerVerifier;
  std::function<base::Result<void>(const base::Context&, const st::TurnSnapshot&,
                                   const st::Message&, const st::NodeType&)>
      appendMessageNodeIfMissing;
  std::function<base::Result<void>(const base::Context&, turnState&, const st::TurnStatus&)>
      saveCheckpoint;
  std::function<base::Result<void>(const base::Context&, turnState&)> completeTurn;
  std::function<base::Result<void>(const base::Context&, turnState&, const st::PauseReason&)>
      pauseTurn;
  std::function<base::Result<void>(const base::Context&, turnState&, const std::string&)> finalize;
};

// How an agent makes its engine, controller and tool runner. The cycle engine, turn controller
// and tool runner packages install theirs; absent ones leave the agent without them.
// Orders the tools offered in a cycle for a request (the tool runner's ranking).
using RankToolsFunc = std::function<std::vector<st::ToolDefinition>(
    const base::Context&, st::ToolRanker*, const std::string&,
    const std::vector<st::ToolDefinition>&)>;

struct LoopFactories {
  RankToolsFunc rankTools;  // absent: the given order
  std::function<std::unique_ptr<CycleEngine>(cycleDependencies)> cycleEngine;
  std::function<std::unique_ptr<TurnController>(turnDependencies, const RuntimeConfig&)>
      turnController;
  // Builds the agent's hook runner from its hooks and working folder.
  std::function<std::shared_ptr<HookRunner>(const std::vector<HookConfig>&, const std::string&)>
      hookRunner;
  std::function<std::shared_ptr<ToolRunner>(Runtime&, const RuntimeConfig&, const st::SessionID&,
                                            std::shared_ptr<HookRunner>)>
      toolRunner;
};

}  // namespace oru::agent::runtime
