// One agent per session and process: a bounded command queue handled in arrival order on one
// serve thread, at most one turn on a thread of its own holding the session writer lock, and
// an orderly close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "agent/runtime/loop.h"
#include "agent/runtime/ports.h"
#include "base/channel.h"

namespace oru::agent::runtime {

class Runtime;

// The errors a running turn is stopped with.
const base::Error& ErrPauseRequested();
const base::Error& ErrAbortRequested();
const base::Error& ErrAgentClosed();
const base::Error& ErrWallTime();

struct queuedCommand {
  st::CommandEnvelope command;
  std::shared_ptr<base::Channel<base::Result<st::CommandAck>>> reply;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(Runtime* runtime, st::SessionID session);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the serve thread.
  void Start();
  base::Result<st::CommandAck> EnqueueCommand(const base::Context& ctx,
                                              const st::CommandEnvelope& command);
  bool Idle();
  void ForgetSessionGrants();
  void Close();

  const st::SessionID& SessionID() const { return sessionID_; }
  AgentLoop& Loop() { return *loop_; }

  // Used by the command rules.
  base::Result<st::CommandAck> handleCommand(const st::CommandEnvelope& command);
  bool turnRunning();
  bool isClosing();

 private:
  // The rules of the turn commands.
  base::Result<st::CommandAck> submitTurn(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> wake(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> resume(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> pause(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> abort(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> abortDanglingTurn(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> steer(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> steerQueued(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> cancelQueued(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> queueFollowup(const st::CommandEnvelope& command);
  base::Result<st::CommandAck> approve(const st::CommandEnvelope& command);
  base::Result<void> cancelQueuedInput();
  void settleAbandonedTurn(const std::string& reason, const st::RuntimeProjection& projection);
  base::Result<st::EventEnvelope> append(const st::TurnID& turn, const st::CycleID& cycle,
                                         st::EventKind kind, std::string payload);
  // The goal commands.
  base::Result<st::CommandAck> handleGoalCommand(const base::Context& ctx,
                                                 const st::CommandEnvelope& command);
  // The rules of the session, model and context commands.
  base::Result<st::CommandAck> sessionCommand(const st::CommandEnvelope& command);

  // A taken lock's release; nullopt when another holder has it.
  base::Result<std::optional<std::function<void()>>> acquireSessionLock();
  void startTurn(std::function<void()> release, const st::CommandEnvelope& command);
  // Under mu_ (write) already held.
  void startTurnLocked(std::function<void()> release, const st::CommandEnvelope& command);
  void clearTurnHandle();
  base::Result<st::CommandAck> queueWake(const st::CommandEnvelope& command);
  bool wakeIsPending(const st::CommandEnvelope& command);
  void recoverStrandedWake(st::CommandEnvelope command);
  void serve();
  void runTurnThread(std::function<void()> release, base::Context ctx, st::CommandEnvelope command);
  void spawn(std::function<void()> body);

  Runtime* runtime_;
  st::SessionID sessionID_;
  std::unique_ptr<AgentLoop> loop_;
  base::Channel<queuedCommand> commands_{64};

  std::shared_mutex mu_;
  std::optional<base::Canceler> cancelTurn_;
  bool closing_ = false;

  base::Context stopCtx_;
  base::Canceler stop_;
  std::optional<base::Canceler> turnWaiter_;  // woken when the turn handle clears
  std::jthread serveThread_;
  // The turn and wake-recovery threads still running.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wgCount_ = 0;
  std::once_flag closeOnce_;
};

}  // namespace oru::agent::runtime
