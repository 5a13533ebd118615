// Helpers for this package's tests: an in-memory session port with a small reducer, a cycle
// engine that plays a script, a turn controller with the real transition table, and a runtime
// on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runtime/agent.h"
#include "agent/runtime/runtime.h"
#include "base/clock.h"
#include "base/json_decode.h"
#include "testkit/env_guard.h"

namespace oru::agent::runtime::testing {

using nlohmann::json;
namespace task = foundation::task;

// Upper limit for the waits of the helpers below. A wait returns as soon as its condition holds,
// so only a failing test spends the full ten seconds.
inline constexpr auto kWait = std::chrono::seconds(10);

// A session store in memory: appends reduce into a projection the way the session store does
// for the events the runtime writes.
class FakeSessions : public SessionPort,
                     public DurableSeqSource,
                     public SessionLockPort,
                     public SessionHotPathLookup,
                     public CheckpointStore {
 public:
  // The default id matches the session that RuntimeTest::Cmd writes into its commands.
  explicit FakeSessions(st::SessionID id = st::SessionID("s1")) {
    proj_.session_id = id;
    proj_.branch_id = st::BranchID("main");
  }
  // A feed ends with its subscription or with the store, and is joined here: none touches the
  // store after it is gone.
  ~FakeSessions() override {
    // Cancel first, and without holding mu_: the cancel callback of each feed takes mu_ to wake
    // its thread. The joins below also run unlocked, because a feed needs mu_ to notice the end of
    // its context and leave.
    feeds_life_.second();
    std::vector<std::thread> feeds;
    {
      std::lock_guard lk(mu_);
      feeds.swap(feeds_);
    }
    for (auto& t : feeds) t.join();
  }

  // Runs the hook, applies the configured refusals, reduces the event into the projection and only
  // then commits it to the log. Everything after the hook happens under mu_, so appends are
  // numbered in the order in which they are stored.
  base::Result<st::EventEnvelope> AppendDurable(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::TurnID& turn, const st::CycleID& cycle,
                                                const st::RequestID& request,
                                                const st::EventType& type,
                                                std::string payload) override {
    // Called before the lock is taken, so the hook may itself append to or read from this store.
    if (before_append_) before_append_(type.String());
    std::lock_guard lk(mu_);
    if (honour_ctx_ && ctx.Done()) return *ctx.Err();
    if (fail_types_.contains(type.String()))
      return base::Error::New("store refused " + type.String());
    st::EventEnvelope e;
    e.version = 1;
    e.session_id = session;
    e.turn_id = turn;
    e.cycle_id = cycle;
    e.request_id = request;
    e.type = type;
    e.durability = st::kEventDurabilityDurable;
    // The payload is not validated here; malformed JSON surfaces when reduce parses it and turns
    // into an error of this append.
    e.payload = payload.empty() ? base::RawJson() : base::RawJson::Unchecked(payload);
    // Thrown outside the try block below, so it reaches the caller as an exception, unlike the
    // types of FailAppends, which return an error.
    if (throw_on_append_ == type.String()) throw std::runtime_error("store fault");
    // Only a proposed number: seq_ moves after reduce has succeeded, so a rejected event leaves no
    // gap. The first event gets 1.
    e.seq = seq_ + 1;
    try {
      reduce(e);
    } catch (const std::exception& ex) {
      return base::Error::New(ex.what());
    }
    seq_ = e.seq;
    published_seq_ = e.seq;
    proj_.last_durable_seq = e.seq;
    events_.push_back(e);
    // Wakes the feeds waiting for a new event as well as tests in WaitFor.
    cv_.notify_all();
    return e;
  }
  // The returned reader takes no lock and reads the atomic copy of the sequence. It holds a bare
  // pointer to the store and must not be called after the store is gone.
  base::Result<std::function<uint64_t()>> DurableSeqReader(const base::Context&,
                                                           const st::SessionID&) override {
    return std::function<uint64_t()>([this] { return published_seq_.load(); });
  }
  base::Result<uint64_t> LastDurableSeq(const base::Context&, const st::SessionID&) override {
    std::lock_guard lk(mu_);
    return seq_;
  }
  base::Result<st::RuntimeProjection> Projection(const base::Context&,
                                                 const st::SessionID&) override {
    std::lock_guard lk(mu_);
    if (projection_fails_) return base::Error::New("projection unreadable");
    return proj_;
  }
  // Builds the view from stored nodes, in id order, with a single branch whose head is the node
  // created last.
  base::Result<st::SessionTreeView> SessionTree(const base::Context&,
                                                const st::SessionID&) override {
    std::lock_guard lk(mu_);
    st::SessionTreeView v;
    for (const auto& [id, n] : nodes_) v.nodes.push_back({id, n.parent, n.turn_id, n.type, "", {}});
    v.branches.push_back({proj_.branch_id, "main", head_, {}, {}});
    return v;
  }
  base::Result<std::vector<st::SubagentView>> Subagents(const base::Context&,
                                                        const st::SessionID&) override {
    return std::vector<st::SubagentView>{};
  }
  // Replays the stored events after the cursor, then follows new ones.
  base::Result<EventQueue> SubscribeDurable(const base::Context& ctx,
                                            const st::EventCursor& cursor) override {
    if (subscribe_fails_) return base::Error::New("session cannot be opened");
    auto out = std::make_shared<base::Channel<st::EventEnvelope>>(100);
    // The feed's context hangs on the life of the store, not on the caller's context, so the
    // destructor can end each feed; the next line lets the caller's context end it too.
    auto [feed_ctx, stop] = base::WithCancel(feeds_life_.first);
    // Shared with the closure of the thread, which keeps the registration alive for as long as the
    // feed runs.
    auto stop_with_caller = std::make_shared<base::CancelRegistration>(ctx.OnCancel(stop));
    std::lock_guard feeds_lk(mu_);
    feeds_.emplace_back([this, ctx = feed_ctx, out, stop_with_caller,
                         last = cursor.after_seq]() mutable {
      // Taking mu_ before notifying closes the gap between the feed's check of the condition and
      // its sleep; without it the wake-up could be lost and the feed would sleep on.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      for (;;) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ctx.Done() || seq_ > last; });
        // An ended context wins over stored events: whatever has not been delivered yet is left
        // out.
        if (ctx.Done()) break;
        // Sequence numbers start at 1 and have no gaps, so the event after `last` sits at index
        // `last`: with last = 3 this reads events_[3], whose seq is 4.
        st::EventEnvelope e = events_[last];
        // Released before Send, so a feed held up by a slow reader does not block appends.
        lk.unlock();
        if (!out->Send(ctx, e)) break;
        last = e.seq;
      }
      // Closing on the way out tells the reader that no more events will come.
      out->Close();
    });
    return out;
  }
  void FailSubscribe() { subscribe_fails_ = true; }
  // Runs before every append, outside the store's lock; set before the runtime starts.
  void BeforeAppend(std::function<void(const std::string&)> fn) { before_append_ = std::move(fn); }
  // Writes on an ended context fail, as they do in the real store.
  void HonourContexts() { honour_ctx_ = true; }
  // A lock that is already held is not an error: the result then carries no release function and
  // the flag false. The release function takes mu_ itself and wakes WaitUnlocked.
  base::Result<SessionLock> AcquireSessionLock(const st::SessionID&) override {
    std::lock_guard lk(mu_);
    if (locked_) return SessionLock{nullptr, false};
    locked_ = true;
    return SessionLock{[this] {
                         std::lock_guard l(mu_);
                         locked_ = false;
                         cv_.notify_all();
                       },
                       true};
  }
  bool IsSessionLocked(const st::SessionID&) override {
    std::lock_guard lk(mu_);
    return locked_;
  }
  // The branch argument is ignored, as there is one head for the whole store; it is empty until
  // the first node_created.
  base::Result<st::NodeID> BranchHead(const base::Context&, const st::SessionID&,
                                      const st::BranchID&) override {
    std::lock_guard lk(mu_);
    return head_;
  }
  base::Result<bool> NodeExists(const base::Context&, const st::SessionID&,
                                const st::NodeID& node) override {
    std::lock_guard lk(mu_);
    return nodes_.contains(node);
  }
  // Only the latest checkpoint can be loaded, and only by its own turn. For another turn the call
  // succeeds with an empty optional, which is different from a failed load.
  base::Result<std::optional<st::TurnCheckpoint>> Load(const base::Context&, const st::SessionID&,
                                                       const st::TurnID& turn) override {
    std::lock_guard lk(mu_);
    if (checkpoint_ && checkpoint_->turn_id == turn) return checkpoint_;
    return std::optional<st::TurnCheckpoint>();
  }
  // Replaces the loadable checkpoint and also adds it to the history that Checkpoints returns, so
  // a test can inspect intermediate saves.
  base::Result<void> Save(const base::Context& ctx, const st::SessionID&,
                          const st::TurnCheckpoint& cp) override {
    std::lock_guard lk(mu_);
    if (honour_ctx_ && ctx.Done()) return *ctx.Err();
    checkpoint_ = cp;
    checkpoints_.push_back(cp);
    return base::Ok();
  }

  // Test controls and views.
  void Edit(const std::function<void(st::RuntimeProjection&)>& fn) {
    // The function runs under mu_, which is not recursive, so it must work on the projection it is
    // given and not call the store.
    std::lock_guard lk(mu_);
    fn(proj_);
  }
  // Refused types add up over calls, and a refused append leaves the log and the projection as
  // they were.
  void FailAppends(const std::string& type) {
    std::lock_guard lk(mu_);
    fail_types_.insert(type);
  }
  // Holds one type at a time; a second call replaces the first.
  void ThrowOnAppend(const std::string& type) {
    std::lock_guard lk(mu_);
    throw_on_append_ = type;
  }
  void FailProjection(bool fail) {
    std::lock_guard lk(mu_);
    projection_fails_ = fail;
  }
  // Sets the same flag that AcquireSessionLock tests, so with true the runtime finds the session
  // taken by somebody else.
  void HoldLockElsewhere(bool held) {
    std::lock_guard lk(mu_);
    locked_ = held;
  }
  std::vector<st::EventEnvelope> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    // Works on the copy that Events returns, so mu_ is not held here; locking it around this call
    // would deadlock.
    for (const auto& e : Events()) out.push_back(e.type.String());
    return out;
  }
  std::vector<st::TurnCheckpoint> Checkpoints() {
    std::lock_guard lk(mu_);
    return checkpoints_;
  }
  std::map<st::NodeID, st::Node> Nodes() {
    std::lock_guard lk(mu_);
    return nodes_;
  }
  // Waits until an event of this type has been appended `count` times.
  bool WaitFor(const std::string& type, int count = 1) {
    // Counts over the whole log, including events stored before the call, so an event that has
    // already happened satisfies the wait at once. To wait for a second occurrence, pass count 2.
    // False means the time ran out.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      int n = 0;
      for (const auto& e : events_) n += e.type.String() == type;
      return n >= count;
    });
  }
  bool WaitUnlocked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return !locked_; });
  }

 private:
  // Applies one event to the projection and the node tree. Called by AppendDurable with mu_ held;
  // throwing is how it refuses an event. Types without a branch here change nothing but are still
  // stored.
  void reduce(const st::EventEnvelope& e) {
    const std::string& t = e.type.String();
    // An event without a payload is read as an empty object, so the lookups below fall back to
    // their defaults.
    json p = e.payload.Empty() ? json::object() : json::parse(e.payload.Bytes());
    // Drops queued commands by id. An id that is no longer queued changes nothing, so an injected
    // and a cancelled event for the same command do no harm together.
    auto remove = [](std::vector<st::CommandEnvelope>& list, const json& p) {
      std::string id = p.value("id", "");
      std::erase_if(list, [&](const st::CommandEnvelope& c) { return c.id.String() == id; });
    };
    if (t == "turn_started") {
      proj_.turn_id = e.turn_id;
      proj_.turn_status = st::kTurnRunning;
      proj_.pause_reason = {};
      proj_.original_request = p.value("original_request", "");
    } else if (t == "turn_resumed") {
      proj_.turn_status = st::kTurnRunning;
      proj_.pause_reason = {};
    } else if (t == "turn_paused") {
      proj_.turn_status = st::kTurnPaused;
      proj_.pause_reason = st::PauseReason(p.value("reason", ""));
    } else if (t == "turn_aborted") {
      proj_.turn_status = st::kTurnAborted;
    } else if (t == "turn_completed") {
      proj_.turn_status = st::kTurnCompleted;
    } else if (t == "turn_failed") {
      proj_.turn_status = st::kTurnFailed;
    } else if (t == "steering_queued" || t == "followup_queued") {
      auto c = st::UnmarshalCommandEnvelope(e.payload.Bytes());
      auto& list = t == "steering_queued" ? proj_.pending_steering : proj_.pending_followups;
      // A payload that does not decode as a command is not queued, though the event itself is
      // still stored.
      if (c) list.push_back(*c);
    } else if (t == "steering_injected" || t == "steering_cancelled") {
      remove(proj_.pending_steering, p);
    } else if (t == "followup_consumed" || t == "followup_cancelled") {
      remove(proj_.pending_followups, p);
    } else if (t == "node_created") {
      st::Node n = p.get<st::Node>();
      // Both checks come before the write, so a refused node leaves the tree and the head
      // untouched. A root is recognised by its empty parent.
      if (!n.parent.Empty() && !nodes_.contains(n.parent)) throw std::runtime_error("bad parent");
      if (nodes_.contains(n.id)) throw std::runtime_error("duplicate node");
      nodes_[n.id] = n;
      // The head follows creation order, not the parent: a node attached to an older one still
      // becomes the head.
      head_ = n.id;
    } else if (t == "tool_execution_uncertain") {
      auto r = p.get<st::ToolExecutionReceipt>();
      // The receipt moves from pending to uncertain, so an execution is not listed in both.
      proj_.tool_executions.pending.erase(r.execution_id);
      proj_.tool_executions.uncertain[r.execution_id] = r;
    } else if (t == "task_status_changed") {
      if (proj_.task) proj_.task->status = st::TaskStatus(p.value("status", ""));
    }
  }

  // Guards the members below except the atomics, the append hook, which is set before the runtime
  // starts, and feeds_life_.
  std::mutex mu_;
  std::condition_variable cv_;
  st::RuntimeProjection proj_;
  std::map<st::NodeID, st::Node> nodes_;
  st::NodeID head_;
  std::vector<st::EventEnvelope> events_;
  std::set<std::string> fail_types_;
  // Equal to the size of events_ whenever mu_ is free; the feeds rely on this to index the log.
  uint64_t seq_ = 0;
  std::atomic<uint64_t> published_seq_{0};  // seq_ for readers that take no lock
  std::string throw_on_append_;
  std::atomic<bool> subscribe_fails_{false};
  std::atomic<bool> honour_ctx_{false};
  std::function<void(const std::string&)> before_append_;
  bool locked_ = false;
  std::vector<std::thread> feeds_;
  std::pair<base::Context, base::Canceler> feeds_life_ =
      base::WithCancel(base::Context::Background());
  bool projection_fails_ = false;
  std::optional<st::TurnCheckpoint> checkpoint_;
  std::vector<st::TurnCheckpoint> checkpoints_;
};

// FakeSessions with the batch port: a batch holding a refused type stores none of its events.
class BatchingSessions : public FakeSessions, public SessionBatchPort {
 public:
  using FakeSessions::FakeSessions;
  // Looks through the whole batch for refused types before storing anything, then appends the
  // events one at a time. Each append takes the store's lock for itself, so the hook and the
  // refusals of FakeSessions apply to single events of the batch too.
  base::Result<std::vector<st::EventEnvelope>> AppendDurableBatch(
      const base::Context& ctx, const st::SessionID& session,
      std::vector<DurableEvent> events) override {
    {
      std::lock_guard lk(refused_mu_);
      for (const auto& e : events)
        if (refused_.contains(e.type.String()))
          return base::Error::New("store refused batch with " + e.type.String());
    }
    std::vector<st::EventEnvelope> out;
    for (auto& e : events) {
      out.push_back(ORU_TRY(FakeSessions::AppendDurable(ctx, session, e.turn, e.cycle, e.request,
                                                        e.type, std::move(e.payload))));
    }
    return out;
  }
  // Kept apart from FailAppends: the type is refused inside a batch, while a single AppendDurable
  // of it still goes through.
  void RefuseBatchesWith(const std::string& type) {
    std::lock_guard lk(refused_mu_);
    refused_.insert(type);
  }

 private:
  std::mutex refused_mu_;
  std::set<std::string> refused_;
};

// What one scripted cycle does after the safe point.
struct Step {
  // By default a step completes, so a test that sets no script gets a turn that ends after one
  // plain cycle.
  task::DecisionKind decision = task::DecisionComplete;
  bool block = false;  // wait for the turn context to end, then fail with its error
  bool gate = false;   // wait for Release (or the end of the turn context) first
  bool retry = false;
  bool paused = false;
  std::string halt;
  std::string fail;              // fail the cycle with this error
  std::function<void()> action;  // what the cycle does to the world
};

// Plays steps in order (the last one repeats); records each cycle's number and the steering
// nodes present at its start. Safe from the turn thread and the test thread.
class Script {
 public:
  // Replaces the remaining steps; recorded cycles and unused releases stay.
  void Set(std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    steps_ = std::deque<Step>(steps.begin(), steps.end());
  }
  Step Next(int cycle) {
    std::lock_guard lk(mu_);
    cycles_.push_back(cycle);
    in_cycle_ = true;
    cv_.notify_all();
    Step s = steps_.empty() ? Step{} : steps_.front();
    // The last step is never removed: a script of A, B plays A, B, B and so on. With no steps at
    // all, each cycle gets a default Step.
    if (steps_.size() > 1) steps_.pop_front();
    return s;
  }
  void Release() {
    std::lock_guard lk(mu_);
    // Releases are counted, so one given before the cycle reaches its gate is not lost, and each
    // lets exactly one gate pass.
    released_++;
    cv_.notify_all();
  }
  // Waits for a Release; false when ctx ended first.
  bool Gate(const base::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_ > 0 || ctx.Done(); });
    // A waiting release wins even when the context has ended as well.
    if (released_ == 0) return false;
    released_--;
    return true;
  }
  bool WaitInCycle() {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, kWait, [&] { return in_cycle_; });
    // Clearing the flag makes the next call wait for another cycle to start. Two cycles that start
    // between calls count as one.
    in_cycle_ = false;
    return ok;
  }
  std::vector<int> Cycles() {
    std::lock_guard lk(mu_);
    return cycles_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<int> cycles_;
  bool in_cycle_ = false;
  int released_ = 0;
};

// Plays the part of the cycle engine: each Run takes in steering, fetches the next step from the
// script and turns it into a cycle result, writing a real assistant node through the runtime's own
// dependencies. The script is shared, so it outlives the engine when a test builds a new runtime.
class ScriptedEngine : public CycleEngine {
 public:
  ScriptedEngine(cycleDependencies deps, std::shared_ptr<Script> script)
      : deps_(std::move(deps)), script_(std::move(script)) {}

  base::Result<CycleRunResult> Run(const base::Context& ctx, turnState& ts, const std::string&,
                                   const std::vector<MemoryRecall>&, int cycle) override {
    // Comes before Next, so once WaitInCycle returns, the steering queued before this cycle has
    // already been processed.
    ORU_TRY(deps_.processSteering(ctx, ts));
    Step step = script_->Next(cycle);
    if (step.gate && !script_->Gate(ctx)) return *ctx.Err();
    // Checked after the gate, so a step with both first needs a Release and then waits for the
    // context to end.
    if (step.block) {
      ctx.Wait();
      return *ctx.Err();
    }
    if (step.action) {
      ts.awaitWorkspaceBefore();  // as the real engine does before tools can run
      step.action();
    }
    // Fails after the action, so its effects remain, but before a reply is appended.
    if (!step.fail.empty()) return base::Error::New(step.fail);
    CycleRunResult r;
    r.retry = step.retry;
    r.paused = step.paused;
    r.haltReason = step.halt;
    // The controller sees the scripted decision only through this flag: DecisionComplete completes
    // the turn, and any other kind is observed as DecisionContinue.
    r.outcome.final_like_response = step.decision == task::DecisionComplete;
    r.outcome.cycle_no = cycle;
    decisions_[cycle] = step.decision;
    // A cycle to be retried leaves no assistant node behind.
    if (!r.retry) {
      st::AssistantMessage msg;
      msg.id = st::MessageID(fmt::format("msg-a-{}", ++replies_));
      msg.role = st::kRoleAssistant;
      msg.content.push_back(st::NewTextContent("answer"));
      ORU_TRY(deps_.appendAssistantNode(ctx, ts.snapshot, st::CycleID(fmt::format("cyc-{}", cycle)),
                                        {}, msg, {}));
      auto proj = ORU_TRY(deps_.sessions->Projection(ctx, ts.snapshot.session_id));
      // Read after the reply has been stored, so steering that arrived while the cycle ran asks
      // for another cycle instead of being left behind by a completed turn.
      r.forceContinue = !proj.pending_steering.empty();
    }
    return r;
  }
  // Writes nothing and only counts, so tests can tell how often the runtime asked for a final
  // answer.
  base::Result<void> Finalize(const base::Context&, turnState&, const std::string&) override {
    finalized_++;
    return base::Ok();
  }

  std::map<int, task::DecisionKind> decisions_;
  int finalized_ = 0;
  int replies_ = 0;

 private:
  cycleDependencies deps_;
  std::shared_ptr<Script> script_;
};

// The transition table of the turn controller, deciding what the script says.
class ScriptedController : public TurnController {
 public:
  explicit ScriptedController(turnDependencies deps) : deps_(std::move(deps)) {}
  base::Result<Observation> ObserveCycle(const base::Context&, turnState& ts,
                                         const task::CycleOutcome& outcome,
                                         const st::CycleSnapshot&) override {
    // Takes over the cycle number instead of adding one, so observing the same cycle twice does
    // not count it twice.
    ts.budget.cycles_used = static_cast<int64_t>(outcome.cycle_no);
    Observation o;
    o.kind = outcome.final_like_response ? task::DecisionComplete : task::DecisionContinue;
    return o;
  }
  // Returns true when the turn goes on and false when it has been completed or paused. An error
  // from the dependency it calls is passed on, and the later steps of that case are skipped.
  base::Result<bool> Transition(const base::Context& ctx, turnState& ts, task::DecisionKind kind,
                                const std::string& reason) override {
    switch (kind) {
      case task::DecisionContinue:
        ORU_TRY(deps_.saveCheckpoint(ctx, ts, st::kTurnRunning));
        return true;
      case task::DecisionComplete:
        // Gives a test the moment between the decision to complete and the completion itself, for
        // instance to queue steering there.
        if (beforeComplete) beforeComplete();
        ORU_TRY(deps_.completeTurn(ctx, ts));
        return false;
      case task::DecisionBudgetExhausted:
        // The final answer comes before the pause, while the turn is still running.
        ORU_TRY(deps_.finalize(ctx, ts, reason));
        ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseResource));
        return false;
      default: ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseBlocked)); return false;
    }
  }
  base::Result<void> restoreCorrectionLadders(const base::Context&, turnState&) override {
    return base::Ok();
  }
  std::function<void()> beforeComplete;

 private:
  turnDependencies deps_;
};

// A runtime over FakeSessions with the scripted engine, on a manual clock.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    // Closes the runtime while the store, the script and the clock it uses still exist.
    if (rt_) (void)rt_->Close();
  }
  // Can be called again within a test to act out a restart: the old runtime is closed, and the new
  // one starts over the same store and script, so it finds the earlier events and checkpoints.
  void Make(std::optional<RuntimeConfig> config = std::nullopt) {
    if (rt_) (void)rt_->Close();
    RuntimeDependencies d;
    d.sessions = sessions_;
    d.checkpoints = sessions_;
    d.config = config;
    d.clock = &clock_;
    auto script = script_;
    // The pointer belonged to the previous runtime's engine and must not be used once that runtime
    // is replaced.
    engine_ = nullptr;
    d.loop.cycleEngine = [script, this](cycleDependencies deps) {
      auto e = std::make_unique<ScriptedEngine>(std::move(deps), script);
      // Only a view for the test; ownership goes to the caller of the factory.
      engine_ = e.get();
      return e;
    };
    d.loop.turnController = [this](turnDependencies deps, const RuntimeConfig&) {
      auto c = std::make_unique<ScriptedController>(std::move(deps));
      // Copied when the controller is built, so a later change of beforeComplete_ does not reach
      // it.
      c->beforeComplete = beforeComplete_;
      return c;
    };
    // Runs last, so a derived fixture can replace any of the dependencies set above.
    extra(d);
    rt_ = std::make_unique<Runtime>(std::move(d));
  }
  virtual void extra(RuntimeDependencies&) {}

  static st::CommandEnvelope Cmd(std::string id, const st::CommandType& type,
                                 std::string payload = "") {
    st::CommandEnvelope c;
    c.id = st::CommandID(std::move(id));
    c.session_id = st::SessionID("s1");
    c.type = type;
    if (!payload.empty()) c.payload = base::RawJson::Unchecked(std::move(payload));
    return c;
  }
  static std::string Input(const std::string& text) { return json{{"input", text}}.dump(); }

  // Fails the test only when Execute itself returns an error. A refusal travels inside the ack and
  // is read with Code and Message, which give an empty string when there is none.
  st::CommandAck Exec(const st::CommandEnvelope& c) {
    auto ack = rt_->Commands().Execute(base::Context::Background(), c);
    EXPECT_TRUE(ack.has_value()) << (ack ? "" : ack.error().Message());
    return ack ? *ack : st::CommandAck{};
  }
  static std::string Code(const st::CommandAck& a) { return a.error ? a.error->code : ""; }
  static std::string Message(const st::CommandAck& a) { return a.error ? a.error->message : ""; }

  // Crash reports of the fault tests land in a private home.
  testkit::EnvGuard env_;
  // Starts at a fixed instant, so recorded times do not depend on when the test runs.
  base::ManualClock clock_{base::TimePoint(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ScriptedEngine* engine_ = nullptr;
  std::function<void()> beforeComplete_;
  // Declared last and therefore destroyed first, before the clock that it holds by plain pointer.
  std::unique_ptr<Runtime> rt_;
};

}  // namespace oru::agent::runtime::testing
