// The process manager: shell commands of agent sessions as foreground commands and background
// jobs, within per-session and global limits, with captured output, every state change
// recorded, termination, retention, reconciliation of stored states, settlement notices and
// tracked subagent jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/process_state.h"
#include "platform/process/spawner.h"

namespace oru::platform::process {

using foundation::standard::CommandID;
using foundation::standard::ProcessState;
using foundation::standard::ProcessStateTransition;
using foundation::standard::ProcessStatus;
using foundation::standard::SessionID;
using foundation::standard::TurnID;

// "unknown process"
const base::Error& ErrUnknownProcess();

struct Config {
  int max_concurrent = 0;         // 10
  int max_foreground = 0;         // 1
  int max_queued = 0;             // 16
  int global_max_concurrent = 0;  // 64, never below max_concurrent
  int64_t output_limit = 0;       // 32768 bytes per stream
  base::Duration retention{0};    // 8 hours
  int max_retained = 0;           // 64
  // How long Close waits for the jobs it killed to be reaped (3 s); one stuck past the kill
  // (uninterruptible sleep) is left to end on its own, without the manager.
  base::Duration close_wait{0};
  // Where StartedAt and EndedAt come from; the real clock when absent.
  base::Clock* clock = nullptr;
};

// Config with every value below 1 replaced by its default.
Config WithDefaults(Config c);

struct StartRequest {
  SessionID session_id;
  TurnID turn_id;
  std::string command;
  std::string cwd;
  foundation::standard::ExecutionPolicySnapshot policy;
  foundation::standard::RequestedPermissions requested;
  bool foreground = false;
  // The program that runs Command; empty means /bin/sh -c.
  std::string shell;
  std::vector<std::string> shell_args;
  ByteSink live_stdout;
  ByteSink live_stderr;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual base::Result<void> RecordProcessState(const base::Context& ctx,
                                                const ProcessState& state) = 0;
};

class AgentStopper {
 public:
  virtual ~AgentStopper() = default;
  virtual base::Result<void> StopAgent(const base::Context& ctx, const SessionID& child) = 0;
};

using SettlementNotifier = std::function<CommandID(const base::Context&, const ProcessState&)>;
using SettlementWithdrawer = std::function<void(const SessionID&, const CommandID&)>;

// The state and transition reached, with the error when the operation failed.
struct StartOutcome {
  ProcessState state;
  ProcessStateTransition transition;
  std::optional<base::Error> error;
};

struct ReadResult {
  std::string bytes;
  ProcessState state;
};

class Manager {
 public:
  // spawner and recorder may be null (then Start fails, and nothing is recorded). The manager
  // does not own them; they must outlive it.
  Manager(const base::Context& ctx, Spawner* spawner, Recorder* recorder, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Config& config() const { return config_; }

  StartOutcome Start(const base::Context& ctx, StartRequest req);
  base::Result<void> Handoff(const SessionID& session, const std::string& id);
  bool Wait(const base::Context& ctx, const SessionID& session, const std::string& id);
  base::Result<ReadResult> Read(const SessionID& session, const std::string& id, int64_t offset,
                                int64_t limit);
  std::vector<ProcessState> List(const SessionID& session);

  StartOutcome Terminate(const base::Context& ctx, const SessionID& session, const std::string& id);
  std::vector<ProcessState> StopTurn(const base::Context& ctx, const SessionID& session,
                                     const TurnID& turn);
  std::vector<ProcessState> StopSession(const base::Context& ctx, const SessionID& session);
  base::Result<void> Close();
  int Reap(base::TimePoint now);
  std::vector<ProcessState> Reconcile(const base::Context& ctx, std::vector<ProcessState> states);

  void SetAgentStopper(AgentStopper* stopper);
  void SetSettlementNotifier(SettlementNotifier fn);
  void SetSettlementWithdrawer(SettlementWithdrawer fn);
  base::Result<void> ArmSettlement(const SessionID& session, const std::string& id);
  base::Result<void> DisarmSettlement(const SessionID& session, const std::string& id);
  base::Result<ProcessState> TrackAgent(const base::Context& ctx, ProcessState state,
                                        std::string note);
  // Nothing for an id never tracked.
  std::optional<ProcessState> FinishAgent(const base::Context& ctx, const std::string& id,
                                          std::string note);
  std::optional<std::string> AgentSession(const SessionID& child);

  struct Job;
  struct Tracked;
  struct Waiters;

 private:
  enum class Slot : uint8_t { kNone = 0, kForeground = 1, kJob = 2 };

  Manager(std::pair<base::Context, base::Canceler> scope, Spawner* spawner, Recorder* recorder,
          Config config);
  base::TimePoint Now() const;
  std::shared_ptr<Job> NewJobLocked(const StartRequest& req, ProcessStatus status, Slot slot);
  StartOutcome StartForeground(const base::Context& ctx, const StartRequest& req);
  StartOutcome StartJob(const base::Context& ctx, const StartRequest& req);
  StartOutcome Launch(const base::Context& ctx, const std::shared_ptr<Job>& job);
  void FinishJob(Job& job, const base::Result<void>& waited, const Process& proc);
  void SetTerminal(Job& job, const ProcessStatus& status, int exit_code);
  void ReleaseSlot(Job& job);
  void DropRecord(const std::shared_ptr<Job>& job);
  void RemoveQueued(const std::shared_ptr<Job>& job);
  void Record(const base::Context& ctx, const ProcessState& state);
  void AnnounceSettlement(const base::Context& ctx, Job& job);
  StartOutcome TerminateAgent(const base::Context& ctx, const SessionID& session,
                              const std::shared_ptr<Tracked>& agent);
  bool OwnsLocked(const ProcessState& state);
  std::shared_ptr<Job> FindJob(const SessionID& session, const std::string& id);
  int CountLocked(const SessionID* session, Slot slot);
  int QueuedLocked(const SessionID& session);
  bool CanAdmitLocked(const SessionID& session);
  void AdmissionLoop();
  void NotifyAdmission();
  void NotifyForeground();

  base::Context ctx_;
  base::Canceler cancel_;
  base::CancelRegistration ctx_reg_;
  Spawner* executor_;
  Recorder* recorder_;
  Config config_;
  std::atomic<uint64_t> next_id_{0};

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> processes_;
  std::map<std::string, std::shared_ptr<Tracked>> agents_;
  std::deque<std::shared_ptr<Job>> job_queue_;
  bool closed_ = false;
  AgentStopper* stopper_ = nullptr;
  SettlementNotifier settle_notifier_;
  SettlementWithdrawer settle_withdraw_;

  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool admit_pending_ = false;
  uint64_t foreground_gen_ = 0;

  // Shared with the detached threads that wait for the jobs, which may outlive the manager.
  std::shared_ptr<Waiters> waiters_;
  std::thread admission_;
};

}  // namespace oru::platform::process
