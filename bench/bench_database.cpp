// The session event store under load: durable appends to one session, and full-text search
// over many sessions.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "foundation/standard/envelope.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"

namespace {

namespace db = oru::store::database;
namespace standard = oru::foundation::standard;

// Each benchmark builds its events in memory, opens a migrated database in a temporary folder and
// drives it through the repository alone. The two append benchmarks make a new TempDB per
// iteration while the timer is paused; the turn and search benchmarks fill one TempDB in a
// function-local static and share it between calls. Sequence numbers are assigned here and start
// at 1 in each session, so a database that outlives a call needs its counter to outlive it too. A
// failed setup step aborts the process, while a failed operation in a timed loop is reported
// through SkipWithError.
const oru::base::Context& Bg() {
  static const oru::base::Context ctx = oru::base::Context::Background();
  return ctx;
}

// A fresh data folder with its own HOME, removed at the end.
struct TempDB {
  std::string root;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<db::SessionRepository> repo;

  TempDB() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/oru-bench-db-XXXXXX";
    root = ::mkdtemp(tmpl);
    // HOME and ORU_HOME, set next, belong to the whole process: the TempDB built last decides them
    // for all that runs afterwards. They are set before Open so that the database code sees the
    // temporary home.
    std::filesystem::create_directories(root + "/home");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("ORU_HOME", (root + "/home/.oru").c_str(), 1);
    auto opened = db::Database::Open("", root + "/oru.db", oru::foundation::log::BaseLogger());
    if (!opened) std::abort();
    database = std::move(*opened);
    if (!db::Migrate(*database)) std::abort();
    repo = db::NewSessionRepository(*database);
  }
  ~TempDB() {
    // The repository was built on *database, so it goes first; the database then closes before its
    // files are removed.
    repo.reset();
    database.reset();
    // With an error_code remove_all reports a failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The id is derived from session and seq, for example evt_ses_bench_7, so it is unique as long as
// a caller does not use a seq twice in one session. The payload is passed on unparsed; callers
// must supply well-formed JSON.
standard::EventEnvelope Event(const std::string& session, uint64_t seq, const char* type,
                              std::string payload) {
  standard::EventEnvelope e;
  e.version = 1;
  e.id = standard::EventID("evt_" + session + "_" + std::to_string(seq));
  e.session_id = standard::SessionID(session);
  e.seq = seq;
  e.type = standard::EventType(type);
  e.durability = standard::kEventDurabilityDurable;
  e.timestamp = oru::base::Now();
  e.payload = oru::base::RawJson::Unchecked(std::move(payload));
  return e;
}

// The nested braces follow nlohmann's rule: a list of pairs with string keys becomes an object,
// other lists an array. For "hi" the content is [{"type":"text","text":{"text":"hi"}}], so one
// brace pair more or less changes the shape.
std::string TextMessage(const std::string& text) {
  return nlohmann::json{
      {"message",
       {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", {{"text", text}}}}}}}}}
      .dump();
}

// The log of a busy session: a chain of nodes, messages and tool results with text, and
// bookkeeping events without text.
std::vector<standard::EventEnvelope> SessionLog(const std::string& session, uint64_t count) {
  std::vector<standard::EventEnvelope> out;
  out.reserve(count);
  out.push_back(
      Event(session, 1, "session_created", R"({"id":")" + session + R"(","title":"bench"})"));
  std::string parent;
  // The event at index i has seq i + 1, without gaps, which callers rely on when they replace an
  // entry. The first event is added before the loop, so a count of 0 still gives one event.
  for (uint64_t seq = 2; out.size() < count; ++seq) {
    // The kinds repeat every four events: seq 2 is a tool result, 3 a finished cycle, 4 a node, 5
    // a message.
    switch (seq % 4) {
      case 0: {
        std::string node = "node_" + std::to_string(seq);
        nlohmann::json j = {{"id", node}, {"type", "assistant_message"}, {"turn_id", "turn-1"}};
        // The first node, node_4, has no parent; node_8 then names node_4, node_12 names node_8,
        // and so on in one unbranched chain.
        if (!parent.empty()) j["parent"] = parent;
        parent = node;
        out.push_back(Event(session, seq, "node_created", j.dump()));
        break;
      }
      case 1:
        out.push_back(Event(session, seq, "assistant_message_committed",
                            TextMessage("the build of step " + std::to_string(seq) +
                                        " finished; tests passed and the report was written")));
        break;
      case 2:
        out.push_back(
            Event(session, seq, "tool_result_committed",
                  R"({"content":[{"type":"text","text":"exit status 0, 12 files changed"}]})"));
        break;
      default: out.push_back(Event(session, seq, "cycle_completed", R"({"cycle_no":1})")); break;
    }
  }
  return out;
}

void BM_AppendBatched(benchmark::State& state) {
  const uint64_t total = 100000;
  const size_t batch = static_cast<size_t>(state.range(0));
  // The log is built once. Every iteration can store the same ids and sequence numbers again
  // because it starts with an empty database.
  auto log = SessionLog("ses_bench", total);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempDB>();
    state.ResumeTiming();
    for (size_t i = 0; i < log.size(); i += batch) {
      // The slice is copied inside the timed part, so its cost counts. The min keeps the last
      // slice within the log: with a batch of 6, the 16,667th call holds the remaining 4 events.
      std::vector<standard::EventEnvelope> part(
          log.begin() + static_cast<long>(i),
          log.begin() + static_cast<long>(std::min(log.size(), i + batch)));
      if (!t->repo->AppendEvents(Bg(), part)) state.SkipWithError("append failed");
    }
    // Closing the database and deleting its folder stay out of the time. The timer is started
    // again afterwards because the benchmark loop must end with it running.
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  // kIsRate divides by the measured time: 100,000 events in 2 seconds show as 50,000.
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// 6: the events of one model cycle stored together.
BENCHMARK(BM_AppendBatched)
    ->Arg(6)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Same setup as the batched benchmark, but with one repository call per event, so the gap between
// their rates shows what batching saves.
void BM_AppendOneByOne(benchmark::State& state) {
  const uint64_t total = 20000;
  auto log = SessionLog("ses_single", total);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempDB>();
    state.ResumeTiming();
    for (const auto& e : log) {
      if (!t->repo->AppendEvent(Bg(), e)) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// One iteration already holds 20,000 appends, so the library need not repeat it. Real time is used
// because waiting for the disk takes no CPU time.
BENCHMARK(BM_AppendOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A turn starting in a session of 100,000 events that already works in a folder: the append
// must not grow with the session.
void BM_TurnStartedIn100kSession(benchmark::State& state) {
  // Runs on the first call only, before the timed loop; later calls with other iteration counts
  // find the session already filled.
  static std::unique_ptr<TempDB> t = [] {
    auto db = std::make_unique<TempDB>();
    auto log = SessionLog("ses_big", 100000);
    // Index 1 holds seq 2, so the replacement keeps the sequence whole. It names the same folder
    // as the timed events do.
    log[1] = Event("ses_big", 2, "turn_started",
                   nlohmann::json{{"turn_id", "turn-0"}, {"working_directory", db->root}}.dump());
    for (size_t i = 0; i < log.size(); i += 5000) {
      std::vector<standard::EventEnvelope> part(
          log.begin() + static_cast<long>(i),
          log.begin() + static_cast<long>(std::min(log.size(), i + 5000)));
      if (!db->repo->AppendEvents(Bg(), part)) std::abort();
    }
    return db;
  }();
  // Static like the database: the library may call this function several times, and starting again
  // at 100,000 would repeat ids already stored. The first timed event gets 100,001.
  static uint64_t seq = 100000;
  for (auto _ : state) {
    ++seq;
    auto e = Event(
        "ses_big", seq, "turn_started",
        nlohmann::json{{"turn_id", "turn-" + std::to_string(seq)}, {"working_directory", t->root}}
            .dump());
    if (!t->repo->AppendEvent(Bg(), e)) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_TurnStartedIn100kSession)->Unit(benchmark::kMicrosecond);

// 10,000 sessions of a few indexed events each; one word is rare, one is common.
TempDB& SearchCorpus() {
  // Destroyed at exit, which removes its folder.
  static std::unique_ptr<TempDB> corpus = [] {
    auto t = std::make_unique<TempDB>();
    const char* topics[] = {"database migration", "websocket relay", "terminal colours",
                            "schedule runner",    "memory recall",   "sandbox proxy"};
    for (int s = 0; s < 10000; ++s) {
      std::string id = "ses_" + std::to_string(s);
      std::vector<standard::EventEnvelope> events = {
          Event(id, 1, "session_created",
                R"({"id":")" + id + R"(","title":"session )" + std::to_string(s) + R"("})")};
      for (uint64_t k = 2; k <= 6; ++k) {
        // Five consecutive k values cover five of the six topics; session 0 leaves out "websocket
        // relay". "database migration" is missing only where s % 6 is 5, so 8,334 sessions hold
        // it, while "zebra" is in just 10.
        std::string text = std::string("we discussed the ") + topics[(s + k) % 6] + " in part " +
                           std::to_string(k) + (s % 1000 == 0 ? " with a zebra" : "");
        events.push_back(Event(id, k, "user_message_committed", TextMessage(text)));
      }
      if (!t->repo->AppendEvents(Bg(), events)) std::abort();
    }
    // Appends leave the search rows to later; the searches measured are of a caught-up index.
    if (!t->repo->IndexPendingSearch(Bg())) std::abort();
    return t;
  }();
  return *corpus;
}

void BM_SearchSessions(benchmark::State& state) {
  // The first call builds the corpus before timing starts; both arguments then search the same
  // one.
  TempDB& t = SearchCorpus();
  const char* query = state.range(0) == 0 ? "zebra" : "database migration";
  for (auto _ : state) {
    auto hits = t.repo->SearchSessions(Bg(), query, "", "", 10);
    // Both queries have matches by construction, so an empty result counts as a failure and not as
    // a fast search.
    if (!hits || hits->empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchSessions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
