#include "agent/runtime/event_subscriber.h"

#include <thread>

#include "agent/runtime/event_bus.h"
#include "foundation/log/logger.h"
#include "foundation/log/panic.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

RuntimeEventSubscriber::RuntimeEventSubscriber(SessionPort* sessions, TransientEventBus* transient,
                                               base::Clock* clock, log::BaseLogger logger)
    : sessions_(sessions),
      transient_(transient),
      clock_(clock ? clock : &base::RealClock()),
      logger_(std::move(logger)) {}

namespace {

// What the two feeding threads of one subscription share; the last one to end closes the
// merged queue.
struct mergeState {
  EventQueue merged;
  std::atomic<int> open{0};
  void Done() {
    if (open.fetch_sub(1) == 1) merged->Close();
  }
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
    const base::Context& ctx, const st::SessionID& session, uint64_t after_seq) {
  auto state = std::make_shared<mergeState>();
  state->merged = std::make_shared<base::Channel<st::EventEnvelope>>(kMergedQueueSize);
  EventQueue durable;
  if (sessions_) durable = ORU_TRY(sessions_->SubscribeDurable(ctx, {session, after_seq}));
  EventQueue transient;
  std::function<void()> stop_transient;
  if (transient_) std::tie(transient, stop_transient) = transient_->Subscribe(session);
  auto* recorder = dynamic_cast<TransientLossRecorder*>(transient_);
  log::BaseLogger logger = logger_;
  base::Clock* clock = clock_;

  state->open = (durable ? 1 : 0) + (transient ? 1 : 0);
  if (state->open == 0) {
    // Nothing to follow: the queue closes when the caller's context ends.
    auto merged = state->merged;
    std::thread([ctx, merged] {
      ctx.Wait();
      merged->Close();
    }).detach();
    return state->merged;
  }
  if (durable) {
    std::thread([ctx, state, durable, logger] {
      log::RunRecovered(logger, "runtime.event_subscriber", [&] {
        for (;;) {
          auto e = durable->Receive(ctx);
          if (!e) break;
          if (!state->merged->Send(ctx, std::move(*e))) break;
        }
      });
      state->Done();
    }).detach();
  }
  if (transient) {
    std::thread([ctx, state, transient, stop_transient, recorder, logger, clock] {
      log::RunRecovered(logger, "runtime.event_subscriber", [&] {
        for (;;) {
          auto e = transient->Receive(ctx);
          if (!e) break;
          deliverTransient(ctx, *clock, logger, *state->merged, recorder, std::move(*e));
        }
      });
      stop_transient();
      state->Done();
    }).detach();
  }
  return state->merged;
}

}  // namespace oru::agent::runtime
