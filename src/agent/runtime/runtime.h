// The root object of the agent runtime: its ports, its configuration, the map of live agents
// (one per session) and the command, query and event services every front end uses.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "agent/runtime/config.h"
#include "agent/runtime/event_subscriber.h"
#include "agent/runtime/judgement.h"
#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/ports.h"
#include "base/clock.h"
#include "foundation/log/base_logger.h"
#include "foundation/observability/runtime.h"
#include "foundation/standard/commands.h"

namespace oru::agent::runtime {

class Agent;
class Runtime;
class RuntimeEventSubscriber;

// Per turn, the time spent waiting for a human. Safe on a null record.
class TurnWaits {
 public:
  void Add(const st::TurnID& turn, base::Duration d);
  base::Duration Take(const st::TurnID& turn);

 private:
  std::mutex mu_;
  std::map<st::TurnID, base::Duration> byTurn_;
};

class CommandController : public st::CommandService {
 public:
  explicit CommandController(Runtime* runtime) : runtime_(runtime) {}
  base::Result<st::CommandAck> Execute(const base::Context& ctx,
                                       const st::CommandEnvelope& command) override;

 private:
  Runtime* runtime_;
};

class QueryController : public st::QueryService {
 public:
  explicit QueryController(Runtime* runtime) : runtime_(runtime) {}
  base::Result<st::RuntimeProjection> Projection(const base::Context& ctx,
                                                 const st::SessionID& session) override;
  base::Result<st::SessionTreeView> SessionTree(const base::Context& ctx,
                                                const st::SessionID& session) override;
  base::Result<std::vector<st::SubagentView>> Subagents(const base::Context& ctx,
                                                        const st::SessionID& session) override;
  base::Result<std::string> Artifact(const base::Context& ctx, const st::ArtifactID& id,
                                     int64_t offset, int64_t limit) override;

 private:
  Runtime* runtime_;
};

// Everything NewRuntime is given; any port may be absent.
struct RuntimeDependencies {
  std::shared_ptr<ProviderRegistry> providers;
  std::shared_ptr<ModelCatalog> models;
  std::shared_ptr<CapabilityManager> capabilities;
  std::shared_ptr<SkillRouter> skills;
  std::shared_ptr<SessionPort> sessions;
  std::shared_ptr<ContextManager> context;
  std::shared_ptr<MemorySummarySource> memory;
  std::shared_ptr<ToolResolver> tools;
  std::shared_ptr<Asker> ask;
  std::shared_ptr<SessionTools> session_tools;
  std::shared_ptr<st::ArtifactStore> artifacts;
  std::shared_ptr<ProcessReconciler> processes;
  std::shared_ptr<CheckpointStore> checkpoints;
  std::shared_ptr<TransientEventBus> transient;
  foundation::observability::Runtime observability;  // absent: off
  std::optional<RuntimeConfig> config;               // absent: the built-in record
  std::function<base::Result<void>(const base::Context&, const st::ModelRef&)> on_model_switched;
  std::function<base::Result<void>(const base::Context&, const st::ReasoningEffort&)>
      on_reasoning_changed;
  std::shared_ptr<MediaCommandRunner> media_runner;
  std::function<void(const st::SessionID&, const std::vector<std::string>&)> on_tools_unlocked;
  LoopFactories loop;
  base::Clock* clock = nullptr;        // absent: the real clock
  foundation::log::BaseLogger logger;  // empty: the default logger
};

class Runtime {
 public:
  explicit Runtime(RuntimeDependencies deps);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeConfig ConfigSnapshot() const;
  void UpdateConfig(const std::function<void(RuntimeConfig&)>& change);

  base::Result<std::shared_ptr<Agent>> AgentFor(const st::SessionID& session);
  base::Result<bool> ReleaseAgentIfIdle(const st::SessionID& session);
  base::Result<void> Close();
  void ForgetSessionGrants(const st::SessionID& session);
  // The tool runner of the session's live agent; none when no agent serves the session.
  std::shared_ptr<ToolRunner> ToolRunnerFor(const st::SessionID& session);
  size_t AgentsCount();
  bool TurnRunning(const st::SessionID& session);
  void SetTurnObserver(std::shared_ptr<MemoryTurnObserver> observer);
  std::shared_ptr<MemoryTurnObserver> turnObserver();
  TurnWaits* Waits();

  // The installed judges; none when no plugin offers one. A setter given none clears its judge
  // and leaves the others alone.
  void SetContentGuard(std::shared_ptr<st::ContentGuard> j) { judges_.guard.Set(std::move(j)); }
  std::shared_ptr<st::ContentGuard> ContentGuard() const { return judges_.guard.Get(); }
  void SetProgressScorer(std::shared_ptr<st::ProgressScorer> j) {
    judges_.progress.Set(std::move(j));
  }
  std::shared_ptr<st::ProgressScorer> ProgressScorer() const { return judges_.progress.Get(); }
  void SetToolRanker(std::shared_ptr<st::ToolRanker> j) { judges_.tools.Set(std::move(j)); }
  std::shared_ptr<st::ToolRanker> ToolRanker() const { return judges_.tools.Get(); }
  void SetUIControlRanker(std::shared_ptr<st::UIControlRanker> j) {
    judges_.uiControls.Set(std::move(j));
  }
  std::shared_ptr<st::UIControlRanker> UIControlRanker() const {
    return judges_.uiControls.Get();
  }
  void SetBlockerClassifier(std::shared_ptr<st::BlockerClassifier> j) {
    judges_.blocker.Set(std::move(j));
  }
  std::shared_ptr<st::BlockerClassifier> BlockerClassifier() const {
    return judges_.blocker.Get();
  }
  void SetFinalResponseClassifier(std::shared_ptr<st::FinalResponseClassifier> j) {
    judges_.finalReply.Set(std::move(j));
  }
  std::shared_ptr<st::FinalResponseClassifier> FinalResponseClassifier() const {
    return judges_.finalReply.Get();
  }
  void SetAnswerVerifier(std::shared_ptr<st::AnswerVerifier> j) {
    judges_.answer.Set(std::move(j));
  }
  std::shared_ptr<st::AnswerVerifier> AnswerVerifier() const { return judges_.answer.Get(); }
  void SetApprovalClassifier(std::shared_ptr<st::ApprovalClassifier> j) {
    judges_.approval.Set(std::move(j));
  }
  std::shared_ptr<st::ApprovalClassifier> ApprovalClassifier() const {
    return judges_.approval.Get();
  }

  CommandController& Commands() { return *commands_; }
  QueryController& Queries() { return *queries_; }
  RuntimeEventSubscriber& Events() { return *events_; }

  const RuntimeDependencies& Ports() const { return deps_; }
  SessionPort* Sessions() const { return deps_.sessions.get(); }
  CheckpointStore* Checkpoints() const { return deps_.checkpoints.get(); }
  TransientEventBus* Transient() const { return deps_.transient.get(); }
  SessionArtifactResolver* ArtifactResolver() const { return artifact_resolver_; }
  base::Clock& Clock() const { return *clock_; }
  // With component "runtime".
  const foundation::log::BaseLogger& Logger() const { return logger_; }
  // Without a component, for records of other components.
  const foundation::log::BaseLogger& BaseLog() const { return base_logger_; }

 private:
  RuntimeDependencies deps_;
  base::Clock* clock_;
  foundation::log::BaseLogger base_logger_;
  foundation::log::BaseLogger logger_;
  SessionArtifactResolver* artifact_resolver_ = nullptr;
  std::unique_ptr<CommandController> commands_;
  std::unique_ptr<QueryController> queries_;
  std::unique_ptr<RuntimeEventSubscriber> events_;
  std::atomic<TurnWaits*> waits_{nullptr};
  judgement judges_;

  mutable std::shared_mutex configMu_;
  RuntimeConfig config_;

  std::mutex mu_;
  std::map<st::SessionID, std::shared_ptr<Agent>> agents_;
  bool stopping_ = false;
  std::shared_ptr<MemoryTurnObserver> turnObserver_;
};

// A derived context that ends after d on the clock with the given cause. The returned canceler
// also stops the timer.
std::pair<base::Context, std::function<void()>> WithClockTimeout(const base::Context& parent,
                                                                 base::Clock& clock,
                                                                 base::Duration d,
                                                                 const base::Error& cause);

}  // namespace oru::agent::runtime
