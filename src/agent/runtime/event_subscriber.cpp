#include "agent/runtime/event_subscriber.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/internal/helper_threads.h"
#include "foundation/log/logger.h"
#include "foundation/log/panic.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

RuntimeEventSubscriber::RuntimeEventSubscriber(SessionPort* sessions, TransientEventBus* transient,
                                               base::Clock* clock, log::BaseLogger logger)
    : sessions_(sessions),
      transient_(transient),
      clock_(clock ? clock : &base::RealClock()),
      logger_(std::move(logger)),
      threads_(std::make_unique<helperThreads>(logger_, 0)) {}

RuntimeEventSubscriber::~RuntimeEventSubscriber() { Close(); }

void RuntimeEventSubscriber::Close() {
  std::unique_ptr<helperThreads> threads;
  {
    std::lock_guard lk(mu_);
    closing_.second();
    threads = std::move(threads_);
  }
  threads.reset();  // waits for every subscription's threads
}

namespace {

// What the two feeding threads of one subscription share; the last one to end closes the
// merged queue.
//
// The store's feed runs behind the writer and the bus hands over on its own thread, so each side
// holds back until the other has passed on what was written before it: a transient event comes
// from the bus marked with the session's last durable seq when it was queued and waits for that
// event; a durable event waits while the bus queue still holds, first in line, a transient event
// marked below it (queued before it was written).
struct mergeState {
  EventQueue merged;
  std::atomic<int> open{0};
  void Done() {
    if (open.fetch_sub(1) == 1) merged->Close();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool durable_open = false;
  bool transient_open = false;
  uint64_t durable_sent = 0;  // the last durable seq passed on
  uint64_t durable_seen = 0;  // the last durable seq taken from the feed
  // The mark of the transient event taken from the bus queue and not yet passed on.
  std::optional<uint64_t> transient_held;

  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  // Until the transient events queued before durable event seq have been passed on.
  void AwaitTransient(const base::Context& ctx, const EventQueue& transient, uint64_t seq) {
    std::unique_lock lk(mu);
    durable_seen = seq;
    cv.notify_all();
    cv.wait(lk, [&] {
      if (!transient_open || ctx.Done()) return true;
      if (transient_held) return *transient_held >= seq;
      return transient->WithFront(
          [&](const st::EventEnvelope* e) { return !e || markOf(*e) >= seq; });
    });
  }
  void DurableSent(uint64_t seq) {
    std::lock_guard lk(mu);
    durable_sent = seq;
    cv.notify_all();
  }
  // The next transient event, taken so that AwaitTransient never misses it in between.
  std::optional<st::EventEnvelope> TakeTransient(const EventQueue& transient) {
    std::lock_guard lk(mu);
    auto e = transient->TryReceive();
    if (e) transient_held = markOf(*e);
    cv.notify_all();
    return e;
  }
  // Until the durable event a transient one was marked with has been passed on (or passed by).
  void AwaitDurable(const base::Context& ctx, uint64_t mark) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] {
      return !durable_open || ctx.Done() || durable_sent >= mark || durable_seen > mark;
    });
  }
  void TransientSent() {
    std::lock_guard lk(mu);
    transient_held.reset();
    cv.notify_all();
  }
  static uint64_t markOf(const st::EventEnvelope& e) { return e.seq; }
};

std::optional<DropStats> dropStatsFor(TransientLossRecorder* recorder,
                                      const st::SessionID& session) {
  if (!recorder) return std::nullopt;
  for (const auto& row : recorder->GetDropStats()) {
    if (row.session_id == session) return row;
  }
  return std::nullopt;
}

void logTransientDrop(const log::BaseLogger& logger, bool must_deliver,
                      TransientLossRecorder* recorder, const st::EventEnvelope& e) {
  std::vector<log::Attr> attrs{
      log::String("session_id", e.session_id.String()), log::String("turn_id", e.turn_id.String()),
      log::String("event_type", e.type.String()), log::Bool("terminal_event", must_deliver)};
  if (auto stats = dropStatsFor(recorder, e.session_id)) {
    attrs.push_back(log::Uint64("dropped_total", stats->dropped));
    attrs.push_back(log::Uint64("must_deliver_dropped_total", stats->must_deliver_dropped));
  }
  auto bg = base::Context::Background();
  if (must_deliver) {
    logger.LogAttrs(bg, log::Level::kWarn,
                    "terminal transient event lost: merged event buffer full", attrs);
  } else {
    logger.LogAttrs(bg, log::Level::kDebug, "transient event dropped: merged event buffer full",
                    attrs);
  }
}

void deliverTransient(const base::Context& ctx, base::Clock& clock, const log::BaseLogger& logger,
                      base::Channel<st::EventEnvelope>& merged, TransientLossRecorder* recorder,
                      st::EventEnvelope e) {
  st::EventEnvelope copy = e;
  if (merged.TrySend(std::move(copy))) return;
  bool must = IsMustDeliver(e.type);
  if (must) {
    auto [wait, cancel] = base::WithCancel(ctx);
    auto timer = clock.AfterFunc(kMustDeliverWait, [c = cancel] { c(); });
    auto sent = merged.Send(wait, e);
    timer->Stop();
    if (sent || ctx.Done()) return;
  }
  if (recorder) recorder->RecordMergeLoss(e.session_id, must);
  logTransientDrop(logger, must, recorder, e);
}

}  // namespace

base::Result<std::shared_ptr<base::Channel<st::EventEnvelope>>> RuntimeEventSubscriber::Subscribe(
    const base::Context& caller, const st::SessionID& session, uint64_t after_seq) {
  std::lock_guard lk(mu_);
  if (!threads_) return base::Error::New("runtime: the event service is closed");
  // The subscription ends with the caller's context or with Close.
  auto [ctx, end] = base::WithCancel(caller);
  auto ended_by_close =
      std::make_shared<base::CancelRegistration>(closing_.first.OnCancel([end = end] { end(); }));
  auto state = std::make_shared<mergeState>();
  state->merged = std::make_shared<base::Channel<st::EventEnvelope>>(kMergedQueueSize);
  EventQueue durable;
  if (sessions_) durable = ORU_TRY(sessions_->SubscribeDurable(ctx, {session, after_seq}));
  EventQueue transient;
  std::function<void()> stop_transient;
  // Marked transient events need both the session's seq counter and a bus that marks.
  auto* seqs = dynamic_cast<DurableSeqSource*>(sessions_);
  auto* marking = dynamic_cast<MarkedTransientBus*>(transient_);
  std::function<uint64_t()> durable_seq;
  if (durable && seqs && marking) {
    if (auto reader = seqs->DurableSeqReader(ctx, session)) durable_seq = std::move(*reader);
  }
  if (durable_seq) {
    std::tie(transient, stop_transient) = marking->SubscribeMarked(session, durable_seq);
  } else if (transient_) {
    std::tie(transient, stop_transient) = transient_->Subscribe(session);
  }
  auto* recorder = dynamic_cast<TransientLossRecorder*>(transient_);
  log::BaseLogger logger = logger_;
  base::Clock* clock = clock_;

  state->open = (durable ? 1 : 0) + (transient ? 1 : 0);
  if (state->open == 0) {
    // Nothing to follow: the queue closes when the caller's context ends.
    auto merged = state->merged;
    threads_->run([ctx, merged, ended_by_close] {
      ctx.Wait();
      merged->Close();
    });
    return state->merged;
  }
  state->durable_open = static_cast<bool>(durable);
  state->transient_open = static_cast<bool>(transient);
  state->durable_sent = state->durable_seen = after_seq;
  // Both threads wait on the state, so each wakes when the caller gives up.
  auto wake =
      std::make_shared<base::CancelRegistration>(ctx.OnCancel([state] { state->Notify(); }));
  if (durable) {
    threads_->run([ctx, state, durable, transient, logger, wake, ended_by_close] {
      log::RunRecovered(logger, "runtime.event_subscriber", [&] {
        for (;;) {
          auto e = durable->Receive(ctx);
          if (!e) break;
          uint64_t seq = e->seq;
          if (transient) state->AwaitTransient(ctx, transient, seq);
          if (!state->merged->Send(ctx, std::move(*e))) break;
          state->DurableSent(seq);
        }
      });
      {
        std::lock_guard lk(state->mu);
        state->durable_open = false;
        state->cv.notify_all();
      }
      state->Done();
      // The store's feed closes once ctx has ended, having let go of the store: only then may
      // Close report the sources free.
      while (durable->Receive()) {
      }
    });
  }
  if (transient) {
    threads_->run([ctx, state, transient, stop_transient, recorder, logger, clock, wake,
                   ended_by_close] {
      log::RunRecovered(logger, "runtime.event_subscriber", [&] {
        while (transient->WaitNotEmpty(ctx)) {
          auto e = state->TakeTransient(transient);
          if (!e) continue;
          if (e->durability != st::kEventDurabilityDurable) {
            state->AwaitDurable(ctx, e->seq);
            e->seq = 0;
          }
          deliverTransient(ctx, *clock, logger, *state->merged, recorder, std::move(*e));
          state->TransientSent();
        }
      });
      {
        std::lock_guard lk(state->mu);
        state->transient_open = false;
        state->transient_held.reset();
        state->cv.notify_all();
      }
      stop_transient();
      state->Done();
    });
  }
  return state->merged;
}

}  // namespace oru::agent::runtime
