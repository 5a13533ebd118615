// One durable subscription of the session adapter over a real SQLite session store: 10,000
// events read back from the store (a subscriber that starts behind), and 10,000 events appended
// in a running turn's steps while the subscriber follows live over the one-slot bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ports/session_adapter.h"
#include "session_fixture.h"

namespace {

namespace st = oru::foundation::standard;
namespace rt = oru::agent::runtime;
namespace ss = oru::store::session;

constexpr size_t kEvents = 10'000;

struct Durable {
  std::unique_ptr<oru::bench::SessionFixture> fixture = oru::bench::NewSessionFixture();
  std::shared_ptr<ss::Manager> manager = *ss::NewManager(fixture->store.events, fixture->dir, {});
  std::shared_ptr<oru::ports::SessionAdapter> adapter =
      std::make_shared<oru::ports::SessionAdapter>(manager);
  st::SessionID session = (*manager->CreateSession(oru::base::Context::Background(), "b"))->ID();

  bool Append(size_t count, size_t per_step) {
    const auto& bg = oru::base::Context::Background();
    for (size_t done = 0; done < count; done += per_step) {
      std::vector<rt::DurableEvent> step(per_step,
                                         rt::DurableEvent{.type = st::EventType("turn_resumed")});
      if (!adapter->AppendDurableBatch(bg, session, std::move(step))) return false;
    }
    return true;
  }
  // Receives count events in seq order after `after`; false on a gap or a stall.
  static bool Drain(rt::EventQueue& feed, uint64_t after, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto e = feed->ReceiveFor(std::chrono::seconds(10));
      if (!e || e->seq != after + 1 + i) return false;
    }
    return true;
  }
};

void BM_DurableSubscriptionFromStore(benchmark::State& state) {
  Durable d;
  if (!d.Append(kEvents, 1000)) return state.SkipWithError("append");
  const auto& bg = oru::base::Context::Background();
  for (auto _ : state) {
    auto [ctx, cancel] = oru::base::WithCancel(bg);
    auto feed = d.adapter->SubscribeDurable(ctx, {d.session, 1});
    if (!feed || !Durable::Drain(*feed, 1, kEvents)) return state.SkipWithError("delivery");
    cancel();
  }
  state.counters["events"] = static_cast<double>(kEvents);
}
BENCHMARK(BM_DurableSubscriptionFromStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration: a fresh session, steps of 10 events appended by one thread while the
// subscriber follows; the time runs from the first append to the last event received, and
// lag_us is how long the last event took to arrive after its append returned.
void BM_DurableSubscriptionLive(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  double lag_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Durable d;
    auto [ctx, cancel] = oru::base::WithCancel(bg);
    const uint64_t after = *d.adapter->LastDurableSeq(bg, d.session);
    auto feed = d.adapter->SubscribeDurable(ctx, {d.session, after});
    if (!feed) return state.SkipWithError("subscribe");
    state.ResumeTiming();
    std::atomic<int64_t> appended_at{0};
    std::jthread writer([&] {
      (void)d.Append(kEvents, 10);
      appended_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    if (!Durable::Drain(*feed, after, kEvents)) return state.SkipWithError("delivery");
    const int64_t received_at = std::chrono::steady_clock::now().time_since_epoch().count();
    state.PauseTiming();
    writer.join();
    lag_us += static_cast<double>(std::max<int64_t>(0, received_at - appended_at)) / 1000.0;
    cancel();
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(kEvents);
  state.counters["lag_us"] = lag_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DurableSubscriptionLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
