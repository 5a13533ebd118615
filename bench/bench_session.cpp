// The session store on a real SQLite file: opening a session of 100,000 durable events (the log
// streamed, checked, folded into the state and the conversation tree), and the single durable
// appends of a running turn.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"
#include "store/session/catalogue.h"
#include "store/session/manager.h"

namespace {

namespace standard = oru::foundation::standard;
namespace db = oru::store::database;
namespace ss = oru::store::session;
using nlohmann::json;

constexpr uint64_t kEvents = 100'000;

struct Fixture {
  std::string dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<db::SessionRepository> repo;
  std::shared_ptr<ss::EventStore> store;
  standard::SessionID id;

  ~Fixture() {
    store.reset();
    repo.reset();
    database.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

standard::EventEnvelope Make(const standard::SessionID& id, uint64_t seq, std::string_view type,
                             const json& payload, std::string_view turn = "") {
  standard::EventEnvelope e;
  e.version = 1;
  e.id = standard::EventID(ss::generateID("evt_"));
  e.session_id = id;
  e.turn_id = standard::TurnID(turn);
  e.seq = seq;
  e.type = standard::EventType(type);
  e.durability = standard::kEventDurabilityDurable;
  e.timestamp = oru::base::Now();
  e.payload = oru::base::RawJson::FromJson(payload);
  return e;
}

void Check(const oru::base::Result<void>& r) {
  if (!r) {
    fprintf(stderr, "bench setup: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

// One turn shaped like real work: a user message, model cycles with tool calls and results,
// and the turn's bookkeeping events, handed to emit(type, payload, turn) in order. head is the
// node the turn continues from and ends as the turn's last node.
template <typename Emit>
void EmitTurn(int t, std::string& head, Emit emit) {
  static const std::string text(240, 'w');
  static const json model = {{"ref", {{"provider_id", "openai"}, {"model_id", "gpt-bench"}}},
                             {"context_window", 200000}};
  const std::string turn = "turn-" + std::to_string(t);
  auto node = [&](std::string_view type, std::string_view role, json content) {
    std::string nid = ss::generateID("node_");
    json n = {{"id", nid},
              {"parent", head},
              {"turn_id", turn},
              {"type", type},
              {"message",
               {{"id", ss::generateID("msg_")},
                {"role", role},
                {"content", content},
                {"created_at", "2024-05-01T12:00:00Z"}}},
              {"created_at", "2024-05-01T12:00:00Z"}};
    if (type == "assistant_message") n["usage"] = {{"input_tokens", 1200}, {"output_tokens", 80}};
    head = nid;
    emit("node_created", n, turn);
  };
  emit("turn_started", {{"turn_id", turn}, {"original_request", text}, {"skill_revision", 1}},
       turn);
  node("user_message", "user", json::array({{{"type", "text"}, {"text", {{"text", text}}}}}));
  for (int c = 0; c < 2; ++c) {
    emit("cycle_started", {{"cycle_id", "c"}, {"model", model}}, turn);
    node("assistant_message", "assistant",
         json::array(
             {{{"type", "text"}, {"text", {{"text", text}}}},
              {{"type", "tool_call"},
               {"tool_call",
                {{"id", "call"}, {"name", "read"}, {"arguments", {{"path", "src/main.cpp"}}}}}}}));
    emit("tool_execution_started",
         {{"execution_id", "x" + std::to_string(c)}, {"tool_name", "read"}}, turn);
    emit("tool_execution_completed", {{"execution_id", "x" + std::to_string(c)}}, turn);
    node("tool_result", "tool",
         json::array(
             {{{"type", "tool_result"},
               {"tool_result",
                {{"tool_call_id", "call"},
                 {"name", "read"},
                 {"content", json::array({{{"type", "text"}, {"text", {{"text", text}}}}})}}}}}));
    emit("cycle_completed", json::object(), turn);
  }
  emit("turn_completed", json::object(), turn);
}

// A new data folder with its database, repository and store.
std::unique_ptr<Fixture> NewFixture() {
  auto f = std::make_unique<Fixture>();
  char tmpl[] = "/tmp/oru-bench-session-XXXXXX";
  f->dir = ::mkdtemp(tmpl);
  f->database = std::move(*db::Database::Open("sqlite", f->dir + "/oru.db"));
  (void)db::Migrate(f->database->DB());
  f->repo = db::NewSessionRepository(f->database->DB());
  f->store = ss::NewRepositoryStore(*f->repo);
  return f;
}

// The first n events of real turns of session id, for the handle to number.
std::vector<standard::EventEnvelope> TurnEvents(const standard::SessionID& id, size_t n) {
  std::vector<standard::EventEnvelope> events;
  std::string head;
  for (int t = 0; events.size() < n; ++t) {
    EmitTurn(t, head, [&](std::string_view type, const json& payload, const std::string& turn) {
      events.push_back(Make(id, 0, type, payload, turn));
    });
  }
  events.resize(n);
  return events;
}

// A session of real work, stored in batches.
Fixture& Session() {
  static std::unique_ptr<Fixture> fixture = NewFixture();
  static Fixture& f = *fixture;
  static const bool built = [] {
    auto manager = *ss::NewManager(f.store, f.dir, {});
    auto h = *manager->CreateSession(oru::base::Context::Background(), "bench");
    f.id = h->ID();

    std::vector<standard::EventEnvelope> batch;
    uint64_t seq = h->SeqCounter();
    std::string head;
    auto push = [&](std::string_view type, const json& payload, const std::string& turn) {
      batch.push_back(Make(f.id, ++seq, type, payload, turn));
    };
    for (int t = 0; seq < kEvents + 2; ++t) {
      EmitTurn(t, head, push);
      if (batch.size() >= 5000) {
        Check(f.store->AppendEvents(oru::base::Context::Background(), batch));
        batch.clear();
      }
    }
    Check(f.store->AppendEvents(oru::base::Context::Background(), batch));
    return true;
  }();
  (void)built;
  return f;
}

void BM_OpenAndReplay100k(benchmark::State& state) {
  Fixture& f = Session();
  for (auto _ : state) {
    auto manager = *ss::NewManager(f.store, f.dir, {});
    auto handle = manager->OpenSession(f.id);
    if (!handle) {
      state.SkipWithError(handle.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize((*handle)->SeqCounter());
    // Letting go of 100,000 folded events is not part of opening.
    state.PauseTiming();
    handle->reset();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["events"] =
      static_cast<double>(*f.store->LastSeq(oru::base::Context::Background(), f.id));
}
BENCHMARK(BM_OpenAndReplay100k)->Unit(benchmark::kMillisecond)->MinTime(3);

// The live view the user interfaces poll, of a session with some 30,000 nodes.
void BM_RuntimeProjection100k(benchmark::State& state) {
  Fixture& f = Session();
  auto manager = *ss::NewManager(f.store, f.dir, {});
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
  Fixture& f = Session();
  for (auto _ : state) {
    uint64_t n = 0;
    auto visited = f.store->VisitEventsAfter(oru::base::Context::Background(), f.id, 0,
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
  Fixture& f = Session();
  auto events = *f.store->LoadEvents(oru::base::Context::Background(), f.id);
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
    auto f = NewFixture();
    auto manager = *ss::NewManager(f->store, f->dir, {});
    auto h = *manager->CreateSession(bg, "bench");
    std::vector<standard::EventEnvelope> events = TurnEvents(h->ID(), total);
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

// The same single appends paced as a running turn makes them: the few events of a model cycle
// back to back, then a pause while the model answers. Each iteration is one append.
void BM_HandleAppendPaced(benchmark::State& state) {
  const auto& bg = oru::base::Context::Background();
  auto f = NewFixture();
  auto manager = *ss::NewManager(f->store, f->dir, {});
  auto h = *manager->CreateSession(bg, "bench");
  std::vector<standard::EventEnvelope> events =
      TurnEvents(h->ID(), static_cast<size_t>(state.max_iterations));
  std::vector<double> took;
  size_t next = 0;
  for (auto _ : state) {
    if (next % 6 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    auto r = h->AppendEvent(bg, std::move(events[next++]));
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
    state.counters["p99_us"] = took[took.size() * 99 / 100];
  }
  h.reset();
  manager.reset();
}
BENCHMARK(BM_HandleAppendPaced)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
