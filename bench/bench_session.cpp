// The session store on a real SQLite file, with the session of session_fixture.h: the live
// projection, streaming and folding the log of a 100,000-event session, and the durable appends
// of a running turn, one by one and a step's events in one commit, beside the floor under them
// on this machine (each event's row alone in its own transaction).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "store/session/catalogue.h"

namespace {

namespace standard = oru::foundation::standard;
namespace ss = oru::store::session;
using oru::bench::SessionFixture;

constexpr uint64_t kEvents = 100'000;

SessionFixture& Session() {
  static std::unique_ptr<SessionFixture> fixture = oru::bench::BuildSession(kEvents);
  return *fixture;
}

// The live view the user interfaces poll, of a session with some 30,000 nodes.
void BM_RuntimeProjection100k(benchmark::State& state) {
  SessionFixture& f = Session();
  auto manager = *ss::NewManager(f.store.events, f.dir, {});
  auto handle = manager->OpenSession(f.id);
  if (!handle) {
    state.SkipWithError(handle.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto p = (*handle)->RuntimeProjection();
    benchmark::DoNotOptimize(p.cumulative_usage);
  }
  state.counters["nodes"] = static_cast<double>((*handle)->State().nodes.size());
}
BENCHMARK(BM_RuntimeProjection100k)->Unit(benchmark::kMicrosecond);

// The store's share of the above: streaming the log without folding it.
void BM_StreamLog100k(benchmark::State& state) {
  SessionFixture& f = Session();
  for (auto _ : state) {
    uint64_t n = 0;
    auto visited = f.store.events->VisitEventsAfter(oru::base::Context::Background(), f.id, 0,
                                                    [&](const standard::EventEnvelope&) {
                                                      ++n;
                                                      return oru::base::Ok();
                                                    });
    if (!visited) state.SkipWithError(visited.error().Message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StreamLog100k)->Unit(benchmark::kMillisecond)->MinTime(3);

// The session store's share, on one thread: checking and folding the events already in memory.
// Opening overlaps this with the store's reading, so it costs less than the two added up.
void BM_FoldInMemory100k(benchmark::State& state) {
  SessionFixture& f = Session();
  auto events = *f.store.events->LoadEvents(oru::base::Context::Background(), f.id);
  for (auto _ : state) {
    auto handle = std::make_unique<ss::SessionHandle>(f.id, nullptr, ss::NewConversationTree(),
                                                      ss::NewEventBus(), ss::ArtifactStore(), true,
                                                      oru::base::Now());
    ss::replaySequenceValidator validator;
    handle->WithWriteLock([&](const ss::SessionHandle::WriteLock& held) {
      for (const auto& e : events) {
        if (!validator.Validate(e) || !handle->applyInternal(held, e)) {
          state.SkipWithError("fold failed");
          break;
        }
      }
    });
    state.PauseTiming();
    handle.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FoldInMemory100k)->Unit(benchmark::kMillisecond)->MinTime(3);

// The path of a running turn: each durable event appended alone through the session's writer
// handle (numbered, checked against the state and tree, stored in its own transaction, folded
// and published), into a fresh database.
void BM_HandleAppendOneByOne(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  const size_t total = static_cast<size_t>(state.range(0));
  size_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = oru::bench::NewSessionFixture();
    auto manager = *ss::NewManager(f->store.events, f->dir, {});
    auto h = *manager->CreateSession(bg, "bench");
    std::vector<standard::EventEnvelope> events = oru::bench::TurnEvents(h->ID(), total);
    state.ResumeTiming();
    for (auto& e : events) {
      if (auto r = h->AppendEvent(bg, std::move(e)); !r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
    }
    appended += total;
    state.PauseTiming();
    h.reset();
    manager.reset();
    f.reset();
    state.ResumeTiming();
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(appended), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleAppendOneByOne)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs append on the events of running turns paced as a turn makes them: the few events of a
// model cycle back to back, then a pause while the model answers. Each iteration is one append.
template <typename Append>
void RunPaced(benchmark::State& state, const ss::SessionHandle& h, Append append) {
  std::vector<standard::EventEnvelope> events =
      oru::bench::TurnEvents(h.ID(), static_cast<size_t>(state.max_iterations));
  std::map<std::string, std::vector<double>> per_kind;
  std::vector<double> took, after_pause;
  size_t next = 0;
  for (auto _ : state) {
    const bool paused = next % 6 == 5;
    if (paused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string kind = events[next].type.String();
    auto start = std::chrono::steady_clock::now();
    auto r = append(std::move(events[next++]));
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(d.count());
    took.push_back(d.count() * 1e6);
    if (paused) after_pause.push_back(d.count() * 1e6);
    per_kind[kind].push_back(d.count() * 1e6);
  }
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    state.counters["p50_us"] = took[took.size() / 2];
    state.counters["p99_us"] = took[took.size() * 99 / 100];
  }
  // The first append after a pause pays for caches the pause let go cold.
  if (!after_pause.empty()) {
    std::sort(after_pause.begin(), after_pause.end());
    state.counters["after_pause_p50_us"] = after_pause[after_pause.size() / 2];
  }
  // ORU_BENCH_PER_KIND=1 prints the median of each kind of event.
  if (std::getenv("ORU_BENCH_PER_KIND") != nullptr) {
    for (auto& [kind, times] : per_kind) {
      std::sort(times.begin(), times.end());
      std::fprintf(stderr, "%-30s %5zu appends, p50 %7.1f us\n", kind.c_str(), times.size(),
                   times[times.size() / 2]);
    }
  }
}

// The same single appends through the session's writer handle, paced.
void BM_HandleAppendPaced(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  auto f = oru::bench::NewSessionFixture();
  auto manager = *ss::NewManager(f->store.events, f->dir, {});
  auto h = *manager->CreateSession(bg, "bench");
  RunPaced(state, *h, [&](standard::EventEnvelope e) { return h->AppendEvent(bg, std::move(e)); });
  h.reset();
  manager.reset();
}
BENCHMARK(BM_HandleAppendPaced)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor under the above on this machine: each event's row alone in a transaction of its own,
// through the same database and its settings, with no check, fold, projection or search mark.
void BM_EventRowAlonePaced(benchmark::State& state) {
  namespace db = oru::store::database;
  const auto& bg = oru::base::Context::Background();
  auto f = oru::bench::NewSessionFixture();
  auto manager = *ss::NewManager(f->store.events, f->dir, {});
  auto h = *manager->CreateSession(bg, "bench");
  uint64_t seq = h->State().last_seq;
  const std::string at = db::FormatTime(oru::base::Now());
  RunPaced(state, *h, [&](standard::EventEnvelope e) -> oru::base::Result<void> {
    e.seq = ++seq;
    return f->store.database->DB().Transaction(bg, [&](db::Handle& tx) -> oru::base::Result<void> {
      ORU_TRY(tx.Exec(bg,
                      "INSERT INTO events (id, session_id, seq, turn_id, branch_id, node_id, "
                      "cycle_id, request_id, type, durability, payload, timestamp, created_at) "
                      "VALUES (?, ?, ?, ?, '', '', ?, ?, ?, ?, ?, ?, ?)",
                      {e.id, e.session_id, e.seq, e.turn_id, e.cycle_id, e.request_id, e.type,
                       e.durability, db::BlobRef{e.payload.Bytes()}, at, at}));
      return oru::base::Ok();
    });
  });
  h.reset();
  manager.reset();
}
BENCHMARK(BM_EventRowAlonePaced)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The events of one step appended together, range(0) events in one commit, each batch after a
// pause as the model's answer makes (so a batch of one is a single append after a pause). Each
// iteration is one batch; per_event_p50_us is its share per event.
void BM_HandleAppendBatched(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  const size_t per_batch = static_cast<size_t>(state.range(0));
  auto f = oru::bench::NewSessionFixture();
  auto manager = *ss::NewManager(f->store.events, f->dir, {});
  auto h = *manager->CreateSession(bg, "bench");
  std::vector<standard::EventEnvelope> events =
      oru::bench::TurnEvents(h->ID(), static_cast<size_t>(state.max_iterations) * per_batch);
  std::vector<double> took;
  size_t next = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<standard::EventEnvelope> batch(
        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(next)),
        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(next + per_batch)));
    next += per_batch;
    auto start = std::chrono::steady_clock::now();
    auto r = h->AppendCommittedEvents(bg, std::move(batch));
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(d.count());
    took.push_back(d.count() * 1e6);
  }
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    state.counters["p50_us"] = took[took.size() / 2];
    state.counters["per_event_p50_us"] = took[took.size() / 2] / static_cast<double>(per_batch);
  }
  h.reset();
  manager.reset();
}
BENCHMARK(BM_HandleAppendBatched)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The model's view of the active branch, as each model cycle reads it: after every node
// appended, in a session that has range(0) events already and no compaction.
void BM_ContextSnapshotAfterAppend(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  auto f = oru::bench::NewSessionFixture();
  auto manager = *ss::NewManager(f->store.events, f->dir, {});
  auto h = *manager->CreateSession(bg, "bench");
  const size_t before = static_cast<size_t>(state.range(0));
  std::vector<standard::EventEnvelope> events =
      oru::bench::TurnEvents(h->ID(), before + 16 * static_cast<size_t>(state.max_iterations));
  for (size_t at = 0; at < before; at += 2000) {
    std::vector<standard::EventEnvelope> batch(
        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(events.begin() +
                                static_cast<std::ptrdiff_t>(std::min(before, at + 2000))));
    if (auto r = h->AppendCommittedEvents(bg, std::move(batch)); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  const standard::BranchID branch = h->ActiveBranch().id;
  size_t next = before;
  for (auto _ : state) {
    state.PauseTiming();
    // Up to the next node, as a cycle appends its events before the next one reads.
    bool node = false;
    while (!node && next < events.size()) {
      node = events[next].type.String() == "node_created";
      if (auto r = h->AppendEvent(bg, std::move(events[next++])); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    state.ResumeTiming();
    auto snap = h->ContextSnapshot(branch);
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(snap->nodes.data());
  }
  state.counters["nodes"] = static_cast<double>(h->State().nodes.size());
}
BENCHMARK(BM_ContextSnapshotAfterAppend)
    ->Arg(2000)
    ->Arg(40000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
