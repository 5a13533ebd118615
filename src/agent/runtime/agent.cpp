#include "agent/runtime/agent.h"

#include "agent/runtime/internal/helper_threads.h"
#include "agent/runtime/runtime.h"
#include "foundation/log/panic.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

const base::Error& ErrPauseRequested() {
  static const base::Error err = base::Error::Sentinel("pause requested");
  return err;
}
const base::Error& ErrAbortRequested() {
  static const base::Error err = base::Error::Sentinel("abort requested");
  return err;
}
const base::Error& ErrAgentClosed() {
  static const base::Error err = base::Error::Sentinel("agent closed");
  return err;
}
const base::Error& ErrWallTime() {
  static const base::Error err = base::Error::Sentinel("turn wall-time budget reached");
  return err;
}

Agent::Agent(Runtime* runtime, st::SessionID session)
    : runtime_(runtime), sessionID_(std::move(session)), stopCtx_(base::Context::Background()) {
  RuntimeConfig cfg = runtime_->ConfigSnapshot();
  const LoopFactories& make = runtime_->Ports().loop;
  std::shared_ptr<HookRunner> hooks;
  if (make.hookRunner) {
    std::string folder = cfg.working_directory;
    if (cfg.scope_resolver) {
      if (auto scope = cfg.scope_resolver(sessionID_); scope && !scope->root.empty()) {
        folder = scope->root;
      }
    }
    std::vector<HookConfig> list = cfg.hooks;
    if (cfg.hooks_resolver) {
      if (auto own = cfg.hooks_resolver(sessionID_); !own.empty()) list = std::move(own);
    }
    hooks = make.hookRunner(list, folder);
  }
  std::shared_ptr<ToolRunner> tools;
  if (make.toolRunner) tools = make.toolRunner(*runtime_, cfg, sessionID_, hooks);
  loop_ = std::make_unique<AgentLoop>(runtime_, std::move(tools), std::move(hooks));
  std::tie(stopCtx_, stop_) = base::WithCancel(base::Context::Background());
}

Agent::~Agent() { Close(); }

void Agent::Start() {
  serveThread_ = std::jthread([this] { serve(); });
}

base::Result<st::CommandAck> Agent::EnqueueCommand(const base::Context& ctx,
                                                   const st::CommandEnvelope& command) {
  // Ends when the caller gives up or the agent stops, whichever is first.
  auto [wait, cancel] = base::WithCancel(ctx);
  auto reg = stopCtx_.OnCancel([c = cancel] { c.Cancel(ErrAgentClosed()); });
  auto reply = std::make_shared<base::Channel<base::Result<st::CommandAck>>>(1);
  auto failed = [&](const base::Error& err) -> base::Error {
    if (stopCtx_.Done()) return ErrAgentClosed();
    if (auto e = ctx.Err()) return *e;
    return err;
  };
  if (auto sent = commands_.Send(wait, queuedCommand{command, reply}); !sent) {
    return failed(sent.error());
  }
  auto answer = reply->Receive(wait);
  cancel();
  if (!answer) return failed(answer.error());
  return std::move(*answer);
}

bool Agent::Idle() {
  std::shared_lock lk(mu_);
  return !cancelTurn_ && commands_.Size() == 0;
}

void Agent::ForgetSessionGrants() {
  if (loop_ && loop_->Tools()) loop_->Tools()->ForgetSessionGrants(sessionID_);
}

bool Agent::turnRunning() {
  std::shared_lock lk(mu_);
  return cancelTurn_.has_value();
}

bool Agent::isClosing() {
  std::shared_lock lk(mu_);
  return closing_;
}

void Agent::serve() {
  for (;;) {
    auto next = commands_.Receive(stopCtx_);
    if (!next) break;
    queuedCommand qc = std::move(*next);
    base::Result<st::CommandAck> answer = base::Error::New("command handling failed");
    try {
      answer = handleCommand(qc.command);
    } catch (...) {
      // A fault in one command must not strand the callers of the next ones.
      log::RecoverPanic(runtime_->Logger(), "agent.serve");
      answer = base::Errorf("handle command {}: unexpected fault", qc.command.type.String());
    }
    qc.reply->TrySend(std::move(answer));
  }
  // Whoever is still queued hears that the agent closed.
  commands_.Close();
  while (auto left = commands_.TryReceive()) left->reply->TrySend(ErrAgentClosed());
}

base::Result<std::optional<std::function<void()>>> Agent::acquireSessionLock() {
  auto* locks = dynamic_cast<SessionLockPort*>(runtime_->Sessions());
  if (!locks) return std::optional<std::function<void()>>(std::function<void()>([] {}));
  auto got = locks->AcquireSessionLock(sessionID_);
  if (!got) return base::Errorf("acquire session writer lock: {}", got.error());
  if (!got->taken) return std::optional<std::function<void()>>();
  std::function<void()> release = got->release ? got->release : [] {};
  return std::optional<std::function<void()>>(std::move(release));
}

void Agent::spawn(std::function<void()> body) {
  {
    std::lock_guard lk(wgMu_);
    ++wgCount_;
  }
  sharedThreads().run([this, body = std::move(body)]() mutable {
    // Counted out however body ends, so that Close never waits for a job that is gone.
    struct done {
      Agent& a;
      ~done() {
        std::lock_guard lk(a.wgMu_);
        if (--a.wgCount_ == 0) a.wgCv_.notify_all();
      }
    } out{*this};
    body();
    body = nullptr;
  });
}

void Agent::startTurn(std::function<void()> release, const st::CommandEnvelope& command) {
  std::unique_lock lk(mu_);
  startTurnLocked(std::move(release), command);
}

void Agent::startTurnLocked(std::function<void()> release, const st::CommandEnvelope& command) {
  // A turn outlives the command that started it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancelTurn_ = cancel;
  // Close may have come between the rule's check and here: it would wait for this turn.
  if (closing_) cancel.Cancel(ErrAgentClosed());
  spawn([this, release = std::move(release), ctx, command]() mutable {
    runTurnThread(std::move(release), ctx, std::move(command));
  });
}

void Agent::clearTurnHandle() {
  std::unique_lock lk(mu_);
  cancelTurn_.reset();
}

void Agent::runTurnThread(std::function<void()> release, base::Context ctx,
                          st::CommandEnvelope command) {
  try {
    auto res = loop_->RunTurn(ctx, command);
    if (!res) {
      runtime_->Logger().Debug("turn finished with an error",
                               log::String("session_id", sessionID_.String()),
                               log::String("turn_id", command.turn_id.String()),
                               log::String("error", res.error().Message()));
    }
  } catch (...) {
    log::ReportPanic(runtime_->Logger(), "agent.turn", std::current_exception());
    auto bg = base::Context::Background();
    st::TurnID live = loop_->liveTurnID(bg, sessionID_);
    if (!live.Empty()) {
      (void)loop_->failTurnWithoutState(bg, sessionID_, live,
                                        base::Error::New("turn thread hit an unexpected fault"));
    } else {
      runtime_->Logger().Debug("turn panic guard found no running turn",
                               log::String("session_id", sessionID_.String()),
                               log::String("turn_id", command.turn_id.String()));
    }
  }
  // The writer lock goes first: a message that sees the handle cleared must find the lock free,
  // or it would be refused as if another process ran the session.
  release();
  std::unique_lock lk(mu_);
  if (cancelTurn_) (*cancelTurn_)();
  cancelTurn_.reset();
  if (turnWaiter_) (*turnWaiter_)();
}

base::Result<st::CommandAck> Agent::queueWake(const st::CommandEnvelope& command) {
  auto payload = st::DecodeSubmitTurnPayload(command.payload);
  if (!payload || payload->input.empty()) {
    st::CommandAck ack;
    ack.command_id = command.id;
    ack.error =
        st::NewStructuredError(st::kErrorClassPermanent, std::string(st::kCodeInvalidContract),
                               "wake input is required", st::kRecoveryFail);
    ack.error->cause.reset();
    return ack;
  }
  st::CommandEnvelope copy = command;
  copy.type = st::kCommandQueueFollowup;
  auto env = ORU_TRY(runtime_->Sessions()->AppendDurable(
      base::Context::Background(), sessionID_, {}, {}, {},
      st::ToEventType(st::EventKind::kFollowupQueued), commandJSON(copy)));
  st::CommandAck ack;
  ack.command_id = command.id;
  ack.accepted = true;
  ack.applied_at = env.seq;
  return ack;
}

bool Agent::wakeIsPending(const st::CommandEnvelope& command) {
  auto proj = runtime_->Sessions()->Projection(base::Context::Background(), sessionID_);
  if (!proj) return false;
  for (const auto& f : proj->pending_followups) {
    if (f.id == command.id) return true;
  }
  return false;
}

void Agent::recoverStrandedWake(st::CommandEnvelope command) {
  base::Clock& clock = runtime_->Clock();
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!clock.Sleep(stopCtx_, std::chrono::milliseconds(25))) return;
    if (isClosing() || !wakeIsPending(command) || turnRunning()) return;
    // An accepted turn has consumed the queued copy.
    auto ack = submitTurn(command);
    if (ack && ack->accepted) return;
  }
  runtime_->Logger().Warn("queued wake was not delivered",
                          log::String("session_id", sessionID_.String()),
                          log::String("command_id", command.id.String()));
}

void Agent::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::unique_lock lk(mu_);
      closing_ = true;
      if (cancelTurn_) cancelTurn_->Cancel(ErrAgentClosed());
    }
    stop_.Cancel(ErrAgentClosed());
    if (serveThread_.joinable()) serveThread_.join();
    std::unique_lock lk(wgMu_);
    wgCv_.wait(lk, [this] { return wgCount_ == 0; });
  });
}

}  // namespace oru::agent::runtime
