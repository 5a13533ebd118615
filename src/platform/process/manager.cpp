/*
 * Runs shell commands for sessions as foreground calls or background jobs, within limits on how
 * many run at once, and keeps ended jobs for a while so that their output can still be read. A
 * start takes a slot and creates the job under mu_, then Launch spawns the process and hands it to
 * a detached waiter thread, which ends the job through FinishJob. Giving back a slot wakes either
 * a caller blocked in StartForeground or the admission thread, which launches queued jobs.
 * Subagent jobs have no process here; they are tracked beside the others and stopped through the
 * AgentStopper. Where locks nest, mu_ comes before a job's or agent's own mutex, and the recorder,
 * the spawner and the settlement callbacks are called with none of them held.
 */
#include "platform/process/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/value.h"
#include "platform/process/output.h"

namespace oru::platform::process {
namespace standard = foundation::standard;

// The mutex mu guards state, process, slot and the settlement fields. Jobs are shared by pointer,
// so one that was dropped from the manager stays valid for a reader or waiter that still holds it.
struct Manager::Job {
  explicit Job(int64_t limit) : out(limit), err(limit) {}

  std::shared_mutex mu;
  ProcessState state;
  // The StartedAt it was given when created; stored states from before its launch carry it.
  base::TimePoint created_at;
  std::shared_ptr<Process> process;
  StartRequest request;
  // The limit this job counts against. It is kNone while the job waits in the queue and again once
  // ReleaseSlot has run.
  Slot slot = Slot::kNone;
  // Atomic because Launch also reads it without holding mu, between the steps of starting the
  // process.
  std::atomic<bool> canceled{false};
  bool settlement_armed = false;
  bool settlement_sent = false;
  // What the notifier returned for this job, kept so that DisarmSettlement can withdraw it later.
  CommandID settlement_notice;
  LockedBuffer out;
  LockedBuffer err;

  // A std::condition_variable needs a plain std::mutex, so the end flag has a lock of its own
  // beside the shared mu. SetTerminal raises the flag after the final state is stored, so whoever
  // sees it true also finds the ended state.
  std::mutex terminal_mu;
  std::condition_variable terminal_cv;
  bool terminal = false;

  // The caller must not hold mu, since a shared_mutex cannot be locked again by the thread that
  // owns it.
  ProcessState Snapshot() {
    std::shared_lock lock(mu);
    return state;
  }
};

// A waiter blocked on its process counts as blocked; once the process is reaped it counts as
// finishing while it records the job's end through the manager. When Close stops waiting for the
// blocked ones, it abandons them: they end later touching nothing but this and their job.
struct Manager::Waiters {
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  int finishing = 0;
  // Set by the first Close and never cleared, so it also tells a later Close that the wait was
  // already done.
  bool abandoned = false;
};

// A subagent job has no output buffers; Read returns the note in their place.
struct Manager::Tracked {
  std::mutex mu;
  ProcessState state;
  std::string note;
};

namespace {

StartOutcome Failure(base::Error err) { return StartOutcome{{}, {}, std::move(err)}; }

// Also the answer for an id that belongs to another session, so a caller cannot tell that from an
// id that does not exist.
base::Error UnknownProcess(const std::string& id) {
  return base::Errorf("{} {}", ErrUnknownProcess(), base::Quote(id));
}

// Cuts by bytes, not characters. For a text of 10 bytes, offset 4 and limit 3 give bytes 4 to 6;
// offset 12 is pulled back to 10 and gives an empty string; a limit of zero or less reads to the
// end.
std::string Window(const std::string& text, int64_t offset, int64_t limit) {
  const int64_t size = static_cast<int64_t>(text.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  int64_t end = size;
  if (limit > 0 && offset + limit < size) end = offset + limit;
  return text.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
}

// A job that is still terminating is not among these, so Reap keeps it.
bool Ended(const ProcessStatus& s) {
  return s == standard::kProcessStatusExited || s == standard::kProcessStatusFailed ||
         s == standard::kProcessStatusTerminated || s == standard::kProcessStatusUnknown;
}

}  // namespace

// The function-local static is built once, on first use, even when several threads ask at the same
// time.
const base::Error& ErrUnknownProcess() {
  static const base::Error err = base::Error::Sentinel("unknown process");
  return err;
}

Config WithDefaults(Config c) {
  if (c.max_concurrent < 1) c.max_concurrent = 10;
  if (c.max_foreground < 1) c.max_foreground = 1;
  if (c.max_queued < 1) c.max_queued = 16;
  if (c.global_max_concurrent < 1) c.global_max_concurrent = 64;
  // The global limit is never below the session limit, or one session could not reach its own: 5
  // global with 10 per session becomes 10 global.
  c.global_max_concurrent = std::max(c.global_max_concurrent, c.max_concurrent);
  if (c.output_limit < 1) c.output_limit = 32768;
  // Duration(1) is the smallest step, so zero and negative retention both fall back to eight
  // hours.
  if (c.retention < base::Duration(1)) c.retention = std::chrono::hours(8);
  if (c.max_retained < 1) c.max_retained = 64;
  if (c.close_wait <= base::Duration::zero()) c.close_wait = std::chrono::seconds(3);
  return c;
}

// Delegates so that the context and the canceler that come out of one WithCancel call can each
// initialize their own member.
Manager::Manager(const base::Context& ctx, Spawner* spawner, Recorder* recorder, Config config)
    : Manager(base::WithCancel(ctx), spawner, recorder, config) {}

Manager::Manager(std::pair<base::Context, base::Canceler> scope, Spawner* spawner,
                 Recorder* recorder, Config config)
    : ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)),
      executor_(spawner),
      recorder_(recorder),
      config_(WithDefaults(config)),
      waiters_(std::make_shared<Waiters>()) {
  // Taking signal_mu_ keeps the wake from falling between a waiter's check of its condition and
  // its sleep, where it would be lost.
  ctx_reg_ = ctx_.OnCancel([this] {
    std::lock_guard lock(signal_mu_);
    signal_cv_.notify_all();
  });
  // Started last, because the loop uses the members set up above as soon as it runs.
  admission_ = std::thread([this] { AdmissionLoop(); });
}

// Close cancels ctx_, which is what makes AdmissionLoop return; a join without it would wait
// forever.
Manager::~Manager() {
  (void)Close();  // nobody is left to tell
  if (admission_.joinable()) admission_.join();
  ctx_reg_.Stop();
}

base::TimePoint Manager::Now() const { return config_.clock ? config_.clock->Now() : base::Now(); }

// Works on a copied state with no job or manager lock held, so a slow recorder does not hold up
// other calls.
void Manager::Record(const base::Context& ctx, const ProcessState& state) {
  if (recorder_ == nullptr) return;
  // The process runs on either way; a state the log missed is only worth a warning.
  if (auto recorded = recorder_->RecordProcessState(ctx, state); !recorded) {
    foundation::log::Default().Warn("process state not recorded",
                                    foundation::log::String("process_id", state.id),
                                    foundation::log::String("error", recorded.error().Message()));
  }
}

// The flag stays up until the loop takes it, so a notice sent while the loop is busy launching is
// not lost.
void Manager::NotifyAdmission() {
  std::lock_guard lock(signal_mu_);
  admit_pending_ = true;
  signal_cv_.notify_all();
}

// A counter instead of a flag, because several callers can wait at once and each compares it with
// the value it read itself; a flag cleared by one would be missed by the others.
void Manager::NotifyForeground() {
  std::lock_guard lock(signal_mu_);
  ++foreground_gen_;
  signal_cv_.notify_all();
}

// Needs mu_ held, and locks each job in turn, so the caller must hold no job's mutex. A null
// session counts across all sessions. A job that is no longer live does not count, even if its
// slot has not been given back yet.
int Manager::CountLocked(const SessionID* session, Slot slot) {
  int n = 0;
  for (const auto& [id, job] : processes_) {
    std::shared_lock lock(job->mu);
    if (job->slot == slot && standard::Live(job->state.status) &&
        (session == nullptr || job->state.session_id == *session)) {
      ++n;
    }
  }
  return n;
}

// Counts by status, not by looking at job_queue_, so a job that was just admitted still counts
// here until Launch marks it as starting.
int Manager::QueuedLocked(const SessionID& session) {
  int n = 0;
  for (const auto& [id, job] : processes_) {
    std::shared_lock lock(job->mu);
    if (job->state.session_id == session && job->state.status == standard::kProcessStatusQueued)
      ++n;
  }
  return n;
}

// Only job slots are compared; foreground commands use up neither limit.
bool Manager::CanAdmitLocked(const SessionID& session) {
  return CountLocked(&session, Slot::kJob) < config_.max_concurrent &&
         CountLocked(nullptr, Slot::kJob) < config_.global_max_concurrent;
}

// Needs mu_ held exclusively, as it advances next_id_ and inserts into processes_. From here on
// the job counts against its limit, so a check of the limit and this call must share one hold of
// mu_. Ids run p1, p2 and so on.
std::shared_ptr<Manager::Job> Manager::NewJobLocked(const StartRequest& req, ProcessStatus status,
                                                    Slot slot) {
  auto job = std::make_shared<Job>(config_.output_limit);
  job->state.id = fmt::format("p{}", ++next_id_);
  job->state.session_id = req.session_id;
  job->state.turn_id = req.turn_id;
  job->state.command = req.command;
  job->state.cwd = req.cwd;
  job->state.status = std::move(status);
  job->state.started_at = Now();
  job->created_at = job->state.started_at;
  job->slot = slot;
  job->request = req;
  processes_[job->state.id] = job;
  return job;
}

// Requests refused for a missing executor or an empty command leave no job behind. The others
// first prune old ended jobs, so the retained set is trimmed as new work arrives.
StartOutcome Manager::Start(const base::Context& ctx, StartRequest req) {
  if (executor_ == nullptr)
    return Failure(base::Error::New("process manager requires a sandbox manager"));
  if (req.command.empty()) return Failure(base::Error::New("process command is required"));
  Reap(Now());
  return req.foreground ? StartForeground(ctx, req) : StartJob(ctx, req);
}

// Blocks until the session has a free foreground slot, the caller's context ends or the manager
// closes. After each wake the limit is checked again, since another waiter may have taken the slot
// first.
StartOutcome Manager::StartForeground(const base::Context& ctx, const StartRequest& req) {
  while (true) {
    if (auto err = ctx.Err()) return Failure(*err);
    uint64_t gen;
    {
      // Read before the limit is checked. If it reads 4 and a slot is freed right after the check,
      // the counter is 5 by the time of the wait, which then returns at once instead of sleeping
      // through the release.
      std::lock_guard s(signal_mu_);
      gen = foreground_gen_;
    }
    {
      std::unique_lock lock(mu_);
      if (closed_) return Failure(base::Error::New("process manager is closed"));
      if (CountLocked(&req.session_id, Slot::kForeground) < config_.max_foreground) {
        auto job = NewJobLocked(req, standard::kProcessStatusStarting, Slot::kForeground);
        // Launch can take mu_ itself when a spawn fails, so the lock must be given up first.
        lock.unlock();
        return Launch(ctx, job);
      }
    }
    auto wake = [this] {
      std::lock_guard s(signal_mu_);
      signal_cv_.notify_all();
    };
    // Registered while signal_mu_ is not held, because the callback takes that lock.
    base::CancelRegistration on_caller = ctx.OnCancel(wake);
    {
      std::unique_lock s(signal_mu_);
      signal_cv_.wait(s, [&] { return foreground_gen_ != gen || ctx.Done() || ctx_.Done(); });
    }
    on_caller.Stop();
    if (ctx_.Done()) return Failure(base::Error::New("process manager is closed"));
    if (auto err = ctx.Err()) return Failure(*err);
  }
}

StartOutcome Manager::StartJob(const base::Context& ctx, const StartRequest& req) {
  std::unique_lock lock(mu_);
  if (closed_) return Failure(base::Error::New("process manager is closed"));
  const int queued = QueuedLocked(req.session_id);
  // A job starts directly only when its session has nothing queued, so a newcomer cannot overtake
  // earlier jobs even if a slot has just become free.
  if (queued == 0 && CanAdmitLocked(req.session_id)) {
    auto job = NewJobLocked(req, standard::kProcessStatusStarting, Slot::kJob);
    lock.unlock();
    return Launch(ctx, job);
  }
  if (queued < config_.max_queued) {
    auto job = NewJobLocked(req, standard::kProcessStatusQueued, Slot::kNone);
    job_queue_.push_back(job);
    // Copied while mu_ is still held: neither the admission thread nor Terminate can reach the new
    // job before that lock is released.
    ProcessState state = job->state;
    lock.unlock();
    Record(ctx, state);
    // A slot may have been freed while the job was being queued, so the loop is asked to look
    // again.
    NotifyAdmission();
    return StartOutcome{
        state, {state.id, ProcessStatus(), standard::kProcessStatusQueued}, std::nullopt};
  }
  const int running = CountLocked(&req.session_id, Slot::kJob);
  return Failure(base::Errorf(
      "background job queue is full for this session ({} running, {} queued); stop a running or "
      "queued job and try again",
      running, queued));
}

// Takes a starting or queued job that already holds its slot, and must be called without mu_ or
// the job's lock. It either gets the process running and hands it to a waiter, or ends the job
// itself and gives the slot back. A stop can come in from another thread at each stage, hence the
// repeated checks of canceled.
StartOutcome Manager::Launch(const base::Context& ctx, const std::shared_ptr<Job>& job) {
  (void)ctx;
  // Outcomes are recorded also when the caller's tool call was cancelled.
  const base::Context record_ctx = base::Context::Background();
  const std::string id = job->state.id;
  {
    // A queued job can be terminated after it was admitted and before this point. Its state is
    // then returned unchanged and nothing is spawned.
    std::unique_lock lock(job->mu);
    const ProcessStatus status = job->state.status;
    if (status != standard::kProcessStatusStarting && status != standard::kProcessStatusQueued) {
      return StartOutcome{job->state, {id, status, status}, std::nullopt};
    }
    job->state.status = standard::kProcessStatusStarting;
  }
  // The way out for a launch that ends here but keeps its record. If another thread has ended the
  // job already, SetTerminal keeps that first result, so the returned state can differ from the
  // status named in the change.
  auto end_as = [&](const ProcessStatus& status, int code, std::optional<base::Error> err) {
    SetTerminal(*job, status, code);
    ReleaseSlot(*job);
    ProcessState state = job->Snapshot();
    Record(record_ctx, state);
    return StartOutcome{state, {id, standard::kProcessStatusStarting, status}, std::move(err)};
  };
  const auto stopped = [] { return base::Error::New("job was stopped before it started"); };
  if (job->canceled) return end_as(standard::kProcessStatusTerminated, -1, stopped());
  if (ctx_.Done())
    return end_as(standard::kProcessStatusTerminated, -1,
                  base::Error::New("process manager is closed"));

  SpawnRequest sreq;
  // Without a shell of its own the command runs as /bin/sh -c command. With one, the command
  // becomes the last argument: shell bash with arguments -l and -c runs bash -l -c command.
  if (job->request.shell.empty()) {
    sreq.command = "/bin/sh";
    sreq.args = {"-c", job->request.command};
  } else {
    sreq.command = job->request.shell;
    sreq.args = job->request.shell_args;
    sreq.args.push_back(job->request.command);
  }
  sreq.dir = job->request.cwd;
  sreq.requested = job->request.requested;
  Job* raw = job.get();  // the process lives inside the job, so its sinks never outlive it
  sreq.stdout_sink = [raw](std::string_view chunk) {
    raw->out.Write(chunk);
    if (raw->request.live_stdout) raw->request.live_stdout(chunk);
  };
  sreq.stderr_sink = [raw](std::string_view chunk) {
    raw->err.Write(chunk);
    if (raw->request.live_stderr) raw->request.live_stderr(chunk);
  };

  // Uses the manager's context, not the caller's, so a cancelled tool call does not cancel a job
  // meant to go on in the background.
  auto spawned = executor_->Spawn(ctx_, std::move(sreq), job->request.policy);
  if (!spawned) {
    SetTerminal(*job, standard::kProcessStatusFailed, -1);
    // A job that could not be spawned is forgotten, so later lookups of its id report an unknown
    // process. One whose Start fails further down keeps its record.
    DropRecord(job);
    ProcessState state = job->Snapshot();
    Record(record_ctx, state);
    return StartOutcome{state,
                        {id, standard::kProcessStatusStarting, standard::kProcessStatusFailed},
                        spawned.error()};
  }
  std::shared_ptr<Process> proc = std::move(*spawned);
  {
    // From here on Terminate and Close find the process and kill it, where before they could only
    // set canceled.
    std::unique_lock lock(job->mu);
    job->process = proc;
  }
  // Catches a stop that arrived during the spawn, when there was no process yet for it to kill.
  if (job->canceled) {
    (void)proc->Terminate();  // best effort: the job ends as terminated either way
    return end_as(standard::kProcessStatusTerminated, -1, stopped());
  }
  if (auto started = proc->Start(); !started) {
    return end_as(standard::kProcessStatusFailed, -1, started.error());
  }
  ProcessState state;
  {
    std::unique_lock lock(job->mu);
    // Terminate sets canceled under this same lock. Either it came first and is seen here, or it
    // comes after the job is marked running and finds the process. Without this check, running
    // would overwrite the terminating status.
    if (job->canceled) {
      // SetTerminal, called through end_as, locks the job again, so the lock must be released
      // before that.
      lock.unlock();
      (void)proc->Terminate();  // best effort: the exit code below tells what happened
      const int code = proc->WaitDone(base::Duration::zero()) ? proc->ExitCode() : -1;
      return end_as(standard::kProcessStatusTerminated, code, stopped());
    }
    job->state.pid = proc->PID();
    // Replaces the creation time with the time of the actual start; for a job that was queued the
    // two can lie far apart.
    job->state.started_at = Now();
    // Pid and start time together tell this run from another that has the same id: pid 412 started
    // at tick 9000 gives 412:9000. OwnsLocked compares it with stored states.
    job->state.start_token =
        fmt::format("{}:{}", job->state.pid, job->state.started_at.time_since_epoch().count());
    job->state.status = standard::kProcessStatusRunning;
    state = job->state;
  }
  // Recorded before the waiter exists, so FinishJob cannot log the end of a short command ahead of
  // its running state.
  Record(record_ctx, state);
  {
    // Detached, so that ended waiters leave no stacks behind; Close waits for the count
    // instead of joining.
    std::lock_guard lock(waiters_->mu);
    // Counted before the thread is started; otherwise Close could see zero and return while a
    // waiter was about to begin.
    ++waiters_->blocked;
  }
  // The job, the process and the counters are held by shared pointers and outlive the manager if
  // need be; only the bare this does not.
  std::thread([this, job, proc, waiters = waiters_] {
    auto waited = proc->Wait();
    bool abandoned;
    {
      std::lock_guard lock(waiters->mu);
      // Moves from blocked to finishing under one lock, so Close cannot see both counts at zero
      // while this waiter still has work to do on the manager.
      --waiters->blocked;
      abandoned = waiters->abandoned;
      if (!abandoned) ++waiters->finishing;
    }
    waiters->cv.notify_all();
    if (abandoned) return;  // the manager may be gone: nothing of it is touched
    FinishJob(*job, waited, *proc);
    {
      std::lock_guard lock(waiters->mu);
      --waiters->finishing;
    }
    waiters->cv.notify_all();
  }).detach();
  return StartOutcome{
      state, {id, standard::kProcessStatusStarting, standard::kProcessStatusRunning}, std::nullopt};
}

// Runs on the waiter thread once the process has been waited for. A stop request outweighs the way
// the process ended, so a job marked terminating ends as terminated; otherwise the result of the
// wait decides between exited and failed. If Terminate has already stored the end, that one is
// kept and recorded once more.
void Manager::FinishJob(Job& job, const base::Result<void>& waited, const Process& proc) {
  ProcessStatus status;
  {
    std::shared_lock lock(job.mu);
    const auto& now = job.state.status;
    if (now == standard::kProcessStatusTerminating || now == standard::kProcessStatusTerminated) {
      status = standard::kProcessStatusTerminated;
    } else {
      status = waited ? standard::kProcessStatusExited : standard::kProcessStatusFailed;
    }
  }
  const int code = proc.ExitCode();
  // A negative code is stored as -1, the value used throughout for an end without an exit code.
  SetTerminal(job, status, code >= 0 ? code : -1);
  ReleaseSlot(job);
  const base::Context bg = base::Context::Background();
  Record(bg, job.Snapshot());
  AnnounceSettlement(bg, job);
}

// The first caller decides the result, and ended_at marks that it is decided. If Terminate gave up
// waiting and stored -1, a later 143 from the waiter changes nothing. The flag and the wake come
// in either case, so nobody stays blocked in Wait.
void Manager::SetTerminal(Job& job, const ProcessStatus& status, int exit_code) {
  {
    std::unique_lock lock(job.mu);
    if (!job.state.ended_at) {
      job.state.status = status;
      job.state.exit_code = exit_code;
      job.state.ended_at = Now();
    }
  }
  std::lock_guard lock(job.terminal_mu);
  job.terminal = true;
  job.terminal_cv.notify_all();
}

// Can be called more than once, as Terminate and FinishJob may both do for the same job: the
// exchange hands the slot to the first call, and later ones find kNone and notify nobody.
void Manager::ReleaseSlot(Job& job) {
  Slot slot;
  {
    std::unique_lock lock(job.mu);
    slot = std::exchange(job.slot, Slot::kNone);
  }
  if (slot == Slot::kForeground) NotifyForeground();
  if (slot == Slot::kJob) NotifyAdmission();
}

// Leaves the job in processes_, so its end can still be read; a job that is not queued is simply
// not found.
void Manager::RemoveQueued(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(mu_);
  job_queue_.erase(std::remove(job_queue_.begin(), job_queue_.end(), job), job_queue_.end());
}

// The slot is given back before mu_ is taken, as ReleaseSlot needs only the job's lock and
// signal_mu_. A caller already in Wait holds the job by pointer and is still woken.
void Manager::DropRecord(const std::shared_ptr<Job>& job) {
  ReleaseSlot(*job);
  std::unique_lock lock(mu_);
  processes_.erase(job->state.id);
  job_queue_.erase(std::remove(job_queue_.begin(), job_queue_.end(), job), job_queue_.end());
}

// Sleeps until notified, then repeats passes over the queue until one admits nothing, because a
// launch that fails at once frees a slot for the next job.
void Manager::AdmissionLoop() {
  while (true) {
    {
      std::unique_lock s(signal_mu_);
      signal_cv_.wait(s, [this] { return admit_pending_ || ctx_.Done(); });
      if (ctx_.Done()) return;
      // Cleared before the queue is scanned, so a notice that arrives during the scan causes
      // another round.
      admit_pending_ = false;
    }
    while (true) {
      std::vector<std::shared_ptr<Job>> admitted;
      {
        std::unique_lock lock(mu_);
        // Leaves only the inner loop; the wait at the top then returns at once and the thread
        // ends.
        if (ctx_.Done()) break;
        std::deque<std::shared_ptr<Job>> keep;
        // Scans in order, but a session at its limit does not hold up the others: with A full and
        // the queue A1, B1, job B1 is admitted and A1 is kept.
        for (auto& job : job_queue_) {
          bool queued;
          // Copied out so that the job's lock is released before CanAdmitLocked, which locks each
          // job again.
          SessionID session;
          {
            std::shared_lock jl(job->mu);
            queued =
                job->state.status == standard::kProcessStatusQueued && job->slot == Slot::kNone;
            session = job->state.session_id;
          }
          // A job ended while queued is neither admitted nor kept, and so falls out of the queue.
          if (!queued) continue;
          if (CanAdmitLocked(session)) {
            std::unique_lock jl(job->mu);
            // Taken during the scan so that the next check counts it: with 9 of 10 running and two
            // jobs waiting, only the first is admitted.
            job->slot = Slot::kJob;
            admitted.push_back(job);
          } else {
            keep.push_back(job);
          }
        }
        job_queue_.swap(keep);
      }
      if (admitted.empty()) break;
      // A failed start is kept in the job's own state, where its waiter reads it.
      for (auto& job : admitted) Launch(base::Context::Background(), job);
    }
  }
}

// Returns null both for an unknown id and for another session's job. The returned pointer keeps
// the job valid even if Reap drops it meanwhile.
std::shared_ptr<Manager::Job> Manager::FindJob(const SessionID& session, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(id);
  if (it == processes_.end()) return nullptr;
  std::shared_lock jl(it->second->mu);
  if (it->second->state.session_id != session) return nullptr;
  return it->second;
}

// Turns a running foreground command into a background job by changing the kind of its slot. The
// job limits are not checked: with ten jobs running it becomes the eleventh, and new jobs queue
// until there is room. For an ended or background job it changes nothing and still succeeds.
base::Result<void> Manager::Handoff(const SessionID& session, const std::string& id) {
  auto job = FindJob(session, id);
  if (!job) return UnknownProcess(id);
  {
    std::unique_lock lock(job->mu);
    if (standard::Live(job->state.status) && job->slot == Slot::kForeground) job->slot = Slot::kJob;
  }
  // The foreground place is free now although the process runs on, so a blocked StartForeground
  // can go ahead.
  NotifyForeground();
  return base::Ok();
}

// Returns true once the job has ended, even if the context is cancelled as well, and false for a
// cancelled wait or an unknown id. Subagent jobs are not looked up here.
bool Manager::Wait(const base::Context& ctx, const SessionID& session, const std::string& id) {
  auto job = FindJob(session, id);
  if (!job) return false;
  base::CancelRegistration reg = ctx.OnCancel([&job] {
    std::lock_guard lock(job->terminal_mu);
    job->terminal_cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lock(job->terminal_mu);
    job->terminal_cv.wait(lock, [&] { return job->terminal || ctx.Done(); });
    ended = job->terminal;
  }
  // The callback refers to the local job pointer, so the registration has to go before this
  // function returns.
  reg.Stop();
  return ended;
}

// Looks among the subagents first, then among the jobs. For a job the offset counts in the joined
// text of both output buffers, which is built anew on each call.
base::Result<ReadResult> Manager::Read(const SessionID& session, const std::string& id,
                                       int64_t offset, int64_t limit) {
  std::shared_ptr<Tracked> agent;
  {
    std::shared_lock lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) agent = it->second;
  }
  if (agent) {
    std::lock_guard lock(agent->mu);
    if (agent->state.session_id != session) return UnknownProcess(id);
    return ReadResult{Window(agent->note, offset, limit), agent->state};
  }
  auto job = FindJob(session, id);
  if (!job) return UnknownProcess(id);
  std::string text = JoinOutput(job->out.Bytes(), job->err.Bytes());
  return ReadResult{Window(text, offset, limit), job->Snapshot()};
}

std::vector<ProcessState> Manager::List(const SessionID& session) {
  std::vector<ProcessState> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, job] : processes_) {
      std::shared_lock jl(job->mu);
      if (job->state.session_id == session) out.push_back(job->state);
    }
    for (const auto& [id, agent] : agents_) {
      std::lock_guard al(agent->mu);
      if (agent->state.session_id == session) out.push_back(agent->state);
    }
  }
  // Orders jobs and subagents together by start time; equal times keep the order in which they
  // were collected.
  std::stable_sort(out.begin(), out.end(), [](const ProcessState& a, const ProcessState& b) {
    return a.started_at < b.started_at;
  });
  return out;
}

// Stops a job that is queued, being spawned or running, and reports an already ended one without
// an error. The context is passed on only for subagents; for jobs the outcome is recorded even if
// the caller was cancelled.
StartOutcome Manager::Terminate(const base::Context& ctx, const SessionID& session,
                                const std::string& id) {
  (void)ctx;
  std::shared_ptr<Tracked> agent;
  {
    std::shared_lock lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) agent = it->second;
  }
  if (agent) return TerminateAgent(ctx, session, agent);
  auto job = FindJob(session, id);
  if (!job) return Failure(UnknownProcess(id));
  const base::Context record_ctx = base::Context::Background();

  ProcessStatus before;
  std::shared_ptr<Process> proc;
  ProcessState terminating;
  {
    std::unique_lock lock(job->mu);
    before = job->state.status;
    if (!standard::Live(before))
      return StartOutcome{job->state, {id, before, before}, std::nullopt};
    proc = job->process;
    // Set together with the status under one lock, so that Launch, which checks it under the same
    // lock before marking the job as running, cannot miss it.
    job->canceled = true;
    job->state.status = standard::kProcessStatusTerminating;
    terminating = job->state;
  }
  // With no process to kill, the job ends right here. If Launch is in the middle of spawning, it
  // finds canceled set afterwards and terminates the new process itself.
  if (before == standard::kProcessStatusQueued || !proc) {
    RemoveQueued(job);
    SetTerminal(*job, standard::kProcessStatusTerminated, -1);
    ReleaseSlot(*job);
    ProcessState state = job->Snapshot();
    Record(record_ctx, state);
    return StartOutcome{state, {id, before, standard::kProcessStatusTerminated}, std::nullopt};
  }
  Record(record_ctx, terminating);
  if (auto killed = proc->Terminate(); !killed) {
    // The job stays marked as terminating; when the process does exit, FinishJob turns that into
    // terminated.
    return StartOutcome{
        terminating, {id, before, standard::kProcessStatusTerminating}, killed.error()};
  }
  // Gives the process 50 milliseconds to exit so that its real code can be reported. After that
  // the end is stored with -1 and the slot is freed without waiting any longer.
  const int code = proc->WaitDone(std::chrono::milliseconds(50)) ? proc->ExitCode() : -1;
  SetTerminal(*job, standard::kProcessStatusTerminated, code);
  ReleaseSlot(*job);
  ProcessState state = job->Snapshot();
  Record(record_ctx, state);
  return StartOutcome{state, {id, before, standard::kProcessStatusTerminated}, std::nullopt};
}

std::vector<ProcessState> Manager::StopTurn(const base::Context& ctx, const SessionID& session,
                                            const TurnID& turn) {
  std::vector<ProcessState> stopped;
  // Jobs started outside a turn have an empty turn id too, and would all match an empty one.
  if (turn.Empty()) return stopped;
  // List returns copies, so no lock is held while each job is terminated. Those that returned an
  // error are left out of the result.
  for (const auto& s : List(session)) {
    if (s.turn_id != turn || !standard::Live(s.status)) continue;
    auto r = Terminate(ctx, session, s.id);
    if (!r.error) stopped.push_back(r.state);
  }
  return stopped;
}

std::vector<ProcessState> Manager::StopSession(const base::Context& ctx, const SessionID& session) {
  std::vector<ProcessState> stopped;
  for (const auto& s : List(session)) {
    if (!standard::Live(s.status)) continue;
    auto r = Terminate(ctx, session, s.id);
    if (!r.error) stopped.push_back(r.state);
  }
  return stopped;
}

// Can be called again, as the destructor does after an explicit call. It kills what is live, then
// gives the waiters close_wait to reap it. A failed kill does not stop the rest; the errors are
// joined at the end.
base::Result<void> Manager::Close() {
  // Cancelled first, so that the admission loop, blocked foreground starts and launches that have
  // not yet spawned give up while the jobs are being stopped.
  cancel_();
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::unique_lock lock(mu_);
    // Set in the same hold of mu_ as the copy below: starts check it under that lock, so no job
    // can be added after the copy and be missed.
    closed_ = true;
    for (const auto& [id, job] : processes_) jobs.push_back(job);
  }
  std::vector<base::Error> errors;
  for (const auto& job : jobs) {
    std::shared_ptr<Process> proc;
    {
      std::unique_lock lock(job->mu);
      if (!standard::Live(job->state.status)) continue;
      proc = job->process;
      if (!proc) job->canceled = true;
    }
    if (proc) {
      if (auto killed = proc->Terminate(); !killed) errors.push_back(killed.error());
    } else {
      SetTerminal(*job, standard::kProcessStatusTerminated, -1);
      ReleaseSlot(*job);
    }
  }
  // The waiters record how their jobs ended: done before Close returns, the session log the
  // caller closes next never sees a late write. A job still not reaped when the wait is over is
  // abandoned, and its waiter records nothing when it ends.
  int abandoned = 0;
  {
    std::unique_lock lock(waiters_->mu);
    const bool first = !waiters_->abandoned;
    waiters_->cv.wait_for(lock, config_.close_wait,
                          [this] { return waiters_->abandoned || waiters_->blocked == 0; });
    // Set under the lock that waiters take after their process ends, so each one either counted
    // itself as finishing before this or sees the flag and leaves the manager alone.
    waiters_->abandoned = true;
    if (first) abandoned = waiters_->blocked;
    // Has no time limit, unlike the wait above: a finishing waiter is using the manager, which
    // must not be destroyed under it.
    waiters_->cv.wait(lock, [this] { return waiters_->finishing == 0; });
  }
  if (abandoned > 0) {
    foundation::log::Default().Warn("process manager closed before every killed job was reaped",
                                    foundation::log::Int("jobs", abandoned));
  }
  if (errors.empty()) return base::Ok();
  return base::Error::Join(errors);
}

// Forgets ended jobs in two steps: first those that ended at least the retention time ago, then,
// if there are still too many, the ones that started earliest. Running jobs count toward
// max_retained but are not removed: with a maximum of 64, 66 jobs and 3 of them ended, the two
// oldest ended ones go.
int Manager::Reap(base::TimePoint now) {
  std::unique_lock lock(mu_);
  int forgotten = 0;
  std::vector<std::pair<base::TimePoint, std::string>> candidates;
  for (auto it = processes_.begin(); it != processes_.end();) {
    std::shared_lock jl(it->second->mu);
    const ProcessState& s = it->second->state;
    if (s.ended_at && Ended(s.status)) {
      if (now - *s.ended_at >= config_.retention) {
        // Erasing may destroy the job along with its mutex, so the lock on it must be released
        // first.
        jl.unlock();
        it = processes_.erase(it);
        ++forgotten;
        continue;
      }
      candidates.emplace_back(s.started_at, s.id);
    }
    ++it;
  }
  if (processes_.size() > static_cast<size_t>(config_.max_retained)) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, id] : candidates) {
      if (processes_.size() <= static_cast<size_t>(config_.max_retained)) break;
      processes_.erase(id);
      ++forgotten;
    }
  }
  return forgotten;
}

bool Manager::OwnsLocked(const ProcessState& stored) {
  // Ids restart at p1 in every process: a job of this manager is the stored one only when it
  // also carries the stored start token (or, before its launch, the stored start time).
  auto same_start = [&](const std::string& token, base::TimePoint created) {
    if (!stored.start_token.empty()) return token == stored.start_token;
    return created == stored.started_at;
  };
  // An id held here by another session does not settle the question; the search goes on among the
  // subagents.
  if (auto it = processes_.find(stored.id); it != processes_.end()) {
    std::shared_lock jl(it->second->mu);
    const ProcessState& held = it->second->state;
    if (held.session_id == stored.session_id)
      return same_start(held.start_token, it->second->created_at);
  }
  if (auto it = agents_.find(stored.id); it != agents_.end()) {
    std::lock_guard al(it->second->mu);
    const ProcessState& held = it->second->state;
    if (held.session_id == stored.session_id) return same_start(held.start_token, held.started_at);
  }
  return false;
}

// Takes states read back from storage and marks as unknown those that claim to be live but are not
// owned by this manager, since nothing here will ever end them. The whole list comes back, with
// only those entries changed.
std::vector<ProcessState> Manager::Reconcile(const base::Context& ctx,
                                             std::vector<ProcessState> states) {
  for (auto& s : states) {
    if (!standard::Live(s.status)) continue;
    bool owned;
    {
      std::shared_lock lock(mu_);
      owned = OwnsLocked(s);
    }
    if (owned) continue;
    s.status = standard::kProcessStatusUnknown;
    s.ended_at = Now();
    Record(ctx, s);
  }
  return states;
}

// The pointer is not owned, and TerminateAgent uses it after releasing mu_, so the stopper has to
// outlive such calls.
void Manager::SetAgentStopper(AgentStopper* stopper) {
  std::unique_lock lock(mu_);
  stopper_ = stopper;
}

void Manager::SetSettlementNotifier(SettlementNotifier fn) {
  std::unique_lock lock(mu_);
  settle_notifier_ = std::move(fn);
}

void Manager::SetSettlementWithdrawer(SettlementWithdrawer fn) {
  std::unique_lock lock(mu_);
  settle_withdraw_ = std::move(fn);
}

// Reports the end of an armed job at most once, and only if it exited or failed by itself; a
// terminated job is not announced. It is called both when the job ends and when an ended job is
// armed, so the order of the two does not matter.
void Manager::AnnounceSettlement(const base::Context& ctx, Job& job) {
  ProcessState state;
  {
    std::unique_lock lock(job.mu);
    const auto& status = job.state.status;
    if (!job.settlement_armed || job.settlement_sent ||
        (status != standard::kProcessStatusExited && status != standard::kProcessStatusFailed)) {
      return;
    }
    // Marked before the notifier is called, so that FinishJob and ArmSettlement running at the
    // same time cannot both announce the job.
    job.settlement_sent = true;
    state = job.state;
  }
  if (ctx_.Done()) return;
  SettlementNotifier notifier;
  {
    std::shared_lock lock(mu_);
    // Copied so that the call below runs without mu_ and may itself use the manager.
    notifier = settle_notifier_;
  }
  if (!notifier) return;
  CommandID notice = notifier(ctx, state);
  if (notice.Empty()) return;
  std::unique_lock lock(job.mu);
  job.settlement_notice = notice;
}

base::Result<void> Manager::ArmSettlement(const SessionID& session, const std::string& id) {
  auto job = FindJob(session, id);
  if (!job) return UnknownProcess(id);
  bool live;
  {
    // Arming and reading the status share one lock. If the job is still live, FinishJob will find
    // it armed; if not, the announcement is made here.
    std::unique_lock lock(job->mu);
    job->settlement_armed = true;
    live = standard::Live(job->state.status);
  }
  if (!live) AnnounceSettlement(base::Context::Background(), *job);
  return base::Ok();
}

// Prevents an announcement that has not been made yet, and withdraws one whose notice is already
// stored.
base::Result<void> Manager::DisarmSettlement(const SessionID& session, const std::string& id) {
  auto job = FindJob(session, id);
  if (!job) return UnknownProcess(id);
  CommandID notice;
  {
    std::unique_lock lock(job->mu);
    job->settlement_armed = false;
    notice = job->settlement_notice;
  }
  SettlementWithdrawer withdraw;
  {
    std::shared_lock lock(mu_);
    withdraw = settle_withdraw_;
  }
  if (!notice.Empty() && withdraw) withdraw(session, notice);
  return base::Ok();
}

// The caller picks the id, and an entry already tracked under it is replaced. An empty status
// becomes running and a zero start time becomes the present.
base::Result<ProcessState> Manager::TrackAgent(const base::Context& ctx, ProcessState state,
                                               std::string note) {
  if (state.id.empty()) return base::Error::New("a tracked job needs an id");
  if (state.agent_session.Empty())
    return base::Error::New("a tracked job needs the child session it runs");
  state.kind = standard::kProcessKindSubagent;
  if (state.status.Empty()) state.status = standard::kProcessStatusRunning;
  if (base::IsZeroTime(state.started_at)) state.started_at = Now();
  auto agent = std::make_shared<Tracked>();
  agent->state = state;
  agent->note = std::move(note);
  {
    std::unique_lock lock(mu_);
    agents_[state.id] = agent;
  }
  Record(ctx, state);
  return state;
}

// Only a live subagent is changed and recorded. One that was already stopped keeps its status and
// note, and is returned as it is; an unknown id gives nullopt.
std::optional<ProcessState> Manager::FinishAgent(const base::Context& ctx, const std::string& id,
                                                 std::string note) {
  std::shared_ptr<Tracked> agent;
  {
    std::shared_lock lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) agent = it->second;
  }
  if (!agent) return std::nullopt;
  ProcessState state;
  bool changed = false;
  {
    std::lock_guard lock(agent->mu);
    if (standard::Live(agent->state.status)) {
      agent->state.status = standard::kProcessStatusExited;
      agent->state.ended_at = Now();
      agent->note = std::move(note);
      changed = true;
    }
    state = agent->state;
  }
  if (changed) Record(ctx, state);
  return state;
}

// Finds the live job that runs the given child session, if there is one; ended subagents are
// passed over.
std::optional<std::string> Manager::AgentSession(const SessionID& child) {
  std::shared_lock lock(mu_);
  for (const auto& [id, agent] : agents_) {
    std::lock_guard al(agent->mu);
    if (agent->state.agent_session == child && standard::Live(agent->state.status)) return id;
  }
  return std::nullopt;
}

// Marks the subagent as terminating, has its stopper end the child, then stops the child's own
// live jobs, and only then stores the end. The agent's lock is released between these steps,
// because the later ones call back into the manager.
StartOutcome Manager::TerminateAgent(const base::Context& ctx, const SessionID& session,
                                     const std::shared_ptr<Tracked>& agent) {
  ProcessStatus before;
  ProcessState previous;
  SessionID child;
  std::string id;
  {
    std::lock_guard lock(agent->mu);
    id = agent->state.id;
    if (agent->state.session_id != session) return Failure(UnknownProcess(id));
    before = agent->state.status;
    if (!standard::Live(before))
      return StartOutcome{agent->state, {id, before, before}, std::nullopt};
    previous = agent->state;
    agent->state.status = standard::kProcessStatusTerminating;
    child = agent->state.agent_session;
  }
  AgentStopper* stopper;
  {
    std::shared_lock lock(mu_);
    stopper = stopper_;
  }
  // The stop is carried through even if the caller's context is already cancelled.
  const base::Context bg = base::Context::Background();
  if (stopper == nullptr) {
    return StartOutcome{previous,
                        {id, before, standard::kProcessStatusTerminating},
                        base::Error::New("this build cannot stop a delegated subagent job")};
  }
  if (auto stoppedAgent = stopper->StopAgent(bg, child); !stoppedAgent) {
    return StartOutcome{
        previous, {id, before, standard::kProcessStatusTerminating}, stoppedAgent.error()};
  }
  // The child's list can hold subagents of its own, for which Terminate leads back to this method,
  // so a whole tree of delegated work is stopped.
  for (const auto& s : List(child)) {
    // Best effort: each child's own state tells how it ended.
    if (standard::Live(s.status)) (void)Terminate(bg, child, s.id);
  }
  ProcessState state;
  {
    std::lock_guard lock(agent->mu);
    agent->state.status = standard::kProcessStatusTerminated;
    agent->state.ended_at = Now();
    agent->note = fmt::format("stopped: the turn of subagent {} was cancelled", child.String());
    state = agent->state;
  }
  Record(ctx, state);
  return StartOutcome{state, {id, before, standard::kProcessStatusTerminated}, std::nullopt};
}

}  // namespace oru::platform::process
