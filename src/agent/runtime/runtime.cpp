#include "agent/runtime/runtime.h"

#include "agent/runtime/agent.h"
#include "foundation/log/logger.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

base::Error PermanentError(std::string_view code, std::string message) {
  return st::NewStructuredError(st::kErrorClassPermanent, std::string(code), std::move(message),
                                st::kRecoveryFail)
      .ToError();
}

std::pair<base::Context, std::function<void()>> WithClockTimeout(const base::Context& parent,
                                                                 base::Clock& clock,
                                                                 base::Duration d,
                                                                 const base::Error& cause) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::shared_ptr<base::Timer> timer =
      clock.AfterFunc(d, [cancel, cause] { cancel.Cancel(cause); });
  return {ctx, [cancel, timer] {
            timer->Stop();
            cancel();
          }};
}

Runtime::Runtime(RuntimeDependencies deps) : deps_(std::move(deps)) {
  clock_ = deps_.clock ? deps_.clock : &base::RealClock();
  base_logger_ = deps_.logger.Empty() ? foundation::log::Default() : deps_.logger;
  logger_ = base_logger_.With(foundation::log::Component("runtime"));
  if (deps_.config) config_ = *deps_.config;
  artifact_resolver_ = dynamic_cast<SessionArtifactResolver*>(deps_.artifacts.get());
  commands_ = std::make_unique<CommandController>(this);
  queries_ = std::make_unique<QueryController>(this);
  events_ = std::make_unique<RuntimeEventSubscriber>(deps_.sessions.get(), deps_.transient.get(),
                                                     clock_, logger_);
}

Runtime::~Runtime() {
  (void)Close();
  delete waits_.load();
}

RuntimeConfig Runtime::ConfigSnapshot() const {
  std::shared_lock lk(configMu_);
  return config_;
}

void Runtime::UpdateConfig(const std::function<void(RuntimeConfig&)>& change) {
  if (!change) return;
  std::unique_lock lk(configMu_);
  change(config_);
}

base::Result<std::shared_ptr<Agent>> Runtime::AgentFor(const st::SessionID& session) {
  std::lock_guard lk(mu_);
  if (stopping_) return base::Error::New("runtime is stopping");
  auto it = agents_.find(session);
  if (it != agents_.end()) return it->second;
  auto agent = std::make_shared<Agent>(this, session);
  agent->Start();
  agents_.emplace(session, agent);
  return agent;
}

base::Result<bool> Runtime::ReleaseAgentIfIdle(const st::SessionID& session) {
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return base::Error::New("runtime is stopping");
    auto it = agents_.find(session);
    if (it == agents_.end() || !it->second->Idle()) return false;
    agent = std::move(it->second);
    agents_.erase(it);
  }
  agent->Close();
  return true;
}

base::Result<void> Runtime::Close() {
  std::map<st::SessionID, std::shared_ptr<Agent>> agents;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    agents.swap(agents_);
  }
  for (auto& [id, agent] : agents) agent->Close();
  events_->Close();
  return base::Ok();
}

void Runtime::ForgetSessionGrants(const st::SessionID& session) {
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard lk(mu_);
    auto it = agents_.find(session);
    if (it == agents_.end()) return;
    agent = it->second;
  }
  agent->ForgetSessionGrants();
}

std::shared_ptr<ToolRunner> Runtime::ToolRunnerFor(const st::SessionID& session) {
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard lk(mu_);
    auto it = agents_.find(session);
    if (it == agents_.end()) return nullptr;
    agent = it->second;
  }
  ToolRunner* runner = agent->Loop().Tools();
  // Holds the agent, which owns the runner, for as long as the caller keeps it.
  return runner ? std::shared_ptr<ToolRunner>(agent, runner) : nullptr;
}

size_t Runtime::AgentsCount() {
  std::lock_guard lk(mu_);
  return agents_.size();
}

bool Runtime::TurnRunning(const st::SessionID& session) {
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard lk(mu_);
    auto it = agents_.find(session);
    if (it != agents_.end()) agent = it->second;
  }
  if (agent && agent->turnRunning()) return true;
  if (auto* locks = dynamic_cast<SessionLockPort*>(deps_.sessions.get())) {
    return locks->IsSessionLocked(session);
  }
  return false;
}

void Runtime::SetTurnObserver(std::shared_ptr<MemoryTurnObserver> observer) {
  std::lock_guard lk(mu_);
  turnObserver_ = std::move(observer);
}

std::shared_ptr<MemoryTurnObserver> Runtime::turnObserver() {
  std::lock_guard lk(mu_);
  return turnObserver_;
}

TurnWaits* Runtime::Waits() {
  TurnWaits* current = waits_.load();
  if (current) return current;
  auto* fresh = new TurnWaits();
  if (waits_.compare_exchange_strong(current, fresh)) return fresh;
  delete fresh;
  return current;
}

base::Result<st::CommandAck> CommandController::Execute(const base::Context& ctx,
                                                        const st::CommandEnvelope& command) {
  auto agent = ORU_TRY(runtime_->AgentFor(command.session_id));
  auto ack = agent->EnqueueCommand(ctx, command);
  if (!ack && ack.error().Is(ErrAgentClosed())) {
    // Released as idle between lookup and queueing: once more on a fresh agent.
    auto fresh = ORU_TRY(runtime_->AgentFor(command.session_id));
    return fresh->EnqueueCommand(ctx, command);
  }
  return ack;
}

}  // namespace oru::agent::runtime
