// A big session as real work leaves it (about 100,000 durable events and 100 MB of payload:
// user and assistant messages, tool calls with arguments, tool results with large outputs,
// usage on every reply), stored once in a temporary data folder. Measured: opening it for
// writing (the log streamed, checked and folded), the memory the process holds once it is
// open, and cloning it.
//
// The memory figure comes from a fresh process (this program run again with --open-rss), so
// that nothing built for the fixture counts.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"
#include "store/session/manager.h"

extern char** environ;

namespace {

namespace standard = oru::foundation::standard;
namespace db = oru::store::database;
namespace ss = oru::store::session;
using nlohmann::json;

constexpr uint64_t kEvents = 100'000;
constexpr int kToolCycles = 3;  // model calls with tool calls per turn, then one final answer

struct Store {
  std::unique_ptr<db::Database> database;
  std::unique_ptr<db::SessionRepository> repo;
  std::shared_ptr<ss::EventStore> events;
};

Store OpenStore(const std::string& dir) {
  Store s;
  auto opened = db::Database::Open("sqlite", dir + "/oru.db");
  if (!opened) {
    fprintf(stderr, "bench: open database: %s\n", opened.error().Message().c_str());
    std::abort();
  }
  s.database = std::move(*opened);
  (void)db::Migrate(s.database->DB());
  s.repo = db::NewSessionRepository(s.database->DB());
  s.events = ss::NewRepositoryStore(*s.repo);
  return s;
}

struct Fixture {
  std::string dir;
  Store store;
  standard::SessionID id;
  uint64_t payload_bytes = 0;
  bool keep = false;

  ~Fixture() {
    store = Store{};
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(dir, ec);
  }
};

void Check(const oru::base::Result<void>& r) {
  if (!r) {
    fprintf(stderr, "bench setup: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

// Text that looks like source code or command output: lines of words of varied length.
class TextMaker {
 public:
  std::string Make(size_t bytes) {
    static const char* const kWords[] = {
        "return", "const",  "auto",  "std::string", "if",      "for",    "while",  "result",
        "error",  "value",  "index", "session",     "handle",  "node",   "branch", "payload",
        "json",   "size_t", "void",  "namespace",   "include", "struct", "=",      "{",
        "}",      "(",      ")",     "->",          "::",      "0",      "1",      "nullptr"};
    std::string out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> line(4, 14);
    while (out.size() < bytes) {
      int n = line(rng_);
      out.append(static_cast<size_t>(n % 4) * 2, ' ');
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += kWords[word(rng_)];
      }
      out += '\n';
    }
    out.resize(bytes);
    return out;
  }
  // Tool outputs: mostly a few kilobytes, now and then a big one.
  size_t OutputSize() {
    std::uniform_int_distribution<int> pick(0, 99);
    int p = pick(rng_);
    std::uniform_int_distribution<size_t> small(200, 2000), medium(2000, 6000), large(6000, 18000);
    if (p < 60) return small(rng_);
    if (p < 95) return medium(rng_);
    return large(rng_);
  }
  std::mt19937_64& Rng() { return rng_; }

 private:
  std::mt19937_64 rng_{20240501};
};

standard::EventEnvelope Make(const standard::SessionID& id, uint64_t seq, std::string_view type,
                             const json& payload, const std::string& turn,
                             const std::string& cycle) {
  standard::EventEnvelope e;
  e.version = 1;
  e.id = standard::EventID(ss::generateID("evt_"));
  e.session_id = id;
  e.turn_id = standard::TurnID(turn);
  e.cycle_id = standard::CycleID(cycle);
  e.seq = seq;
  e.type = standard::EventType(type);
  e.durability = standard::kEventDurabilityDurable;
  e.timestamp = oru::base::Now();
  e.payload = oru::base::RawJson::FromJson(payload);
  return e;
}

// One turn: the user's request, three model calls that each call a tool and get its (often
// large) output back, and a final answer; with the runtime's bookkeeping events in between.
template <typename Emit>
void EmitTurn(int t, TextMaker& texts, const standard::SessionID& session, std::string& head,
              Emit emit) {
  static const json model = {{"ref", {{"provider_id", "anthropic"}, {"model_id", "bench-large"}}},
                             {"protocol_id", "anthropic"},
                             {"display_name", "Bench Large"},
                             {"context_window", 200000},
                             {"max_output", 32000}};
  const std::string turn = "turn_" + std::to_string(t);
  const std::string at = "2024-05-01T12:00:00Z";
  auto message = [&](std::string_view role, json content) {
    return json{{"id", ss::generateID("msg_")},
                {"role", role},
                {"content", std::move(content)},
                {"created_at", at}};
  };
  auto usage = [&](int i) {
    return json{{"input_tokens", 12000 + 900 * i},
                {"output_tokens", 350},
                {"cache_read", 11000},
                {"cache_write", 800},
                {"cost",
                 {{"input_cost", 0.0108},
                  {"output_cost", 0.0015},
                  {"total_cost", 0.0123},
                  {"currency", "USD"}}},
                {"cost_source", "pricing"}};
  };
  auto node = [&](std::string_view type, const std::string& cycle, json msg, json extra) {
    std::string nid = ss::generateID("node_");
    json n = {{"id", nid},         {"parent", head}, {"turn_id", turn},
              {"cycle_id", cycle}, {"type", type},   {"message", std::move(msg)},
              {"created_at", at}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    head = nid;
    emit("node_created", n, turn, cycle);
  };

  const std::string request = texts.Make(200 + t % 400);
  emit("turn_started",
       {{"turn_id", turn},
        {"session_id", session.String()},
        {"branch_id", "main"},
        {"working_directory", "/home/user/project"},
        {"policy_revision", 3},
        {"skill_revision", 1},
        {"created_at", at},
        {"original_request", request}},
       turn, "");
  json user = message("user", json::array({{{"type", "text"}, {"text", {{"text", request}}}}}));
  emit("user_message_committed", user, turn, "");
  node("user_message", "", user, json::object());

  for (int c = 0; c <= kToolCycles; ++c) {
    const std::string cycle = turn + "_c" + std::to_string(c);
    const bool final = c == kToolCycles;
    emit("cycle_started", {{"cycle_id", cycle}, {"turn_id", turn}, {"model", model}}, turn, cycle);
    json content = json::array();
    content.push_back({{"type", "reasoning"},
                       {"reasoning",
                        {{"summary", texts.Make(180)},
                         {"opaque_state", {{"signature", std::string(120, 's')}}}}}});
    content.push_back({{"type", "text"}, {"text", {{"text", texts.Make(final ? 900 : 260)}}}});
    const std::string call_id = "toolu_" + std::to_string(t) + "_" + std::to_string(c);
    const json args = {{"path", "src/store/session/file_" + std::to_string(c) + ".cpp"},
                       {"offset", 120 * c},
                       {"limit", 400},
                       {"pattern", texts.Make(40)}};
    if (!final) {
      content.push_back(
          {{"type", "tool_call"},
           {"tool_call", {{"id", call_id}, {"name", "read"}, {"arguments", args}, {"index", 0}}}});
    }
    json reply = message("assistant", content);
    reply["stop_reason"] = final ? "end_turn" : "tool_use";
    reply["usage"] = usage(c);
    emit("assistant_message_committed", reply, turn, cycle);
    json assistant = reply;
    assistant.erase("stop_reason");
    assistant.erase("usage");
    node("assistant_message", cycle, assistant,
         {{"stop_reason", reply["stop_reason"]}, {"usage", usage(c)}});
    if (!final) {
      const std::string exec = "exec_" + std::to_string(t) + "_" + std::to_string(c);
      json receipt = {{"execution_id", exec}, {"turn_id", turn},     {"cycle_id", cycle},
                      {"call_id", call_id},   {"call_index", 0},     {"tool_name", "read"},
                      {"effect", "read"},     {"status", "started"}, {"args", args.dump()},
                      {"started_at", at}};
      emit("tool_execution_started", receipt, turn, cycle);
      const std::string output = texts.Make(texts.OutputSize());
      json blocks = json::array({{{"type", "text"}, {"text", {{"text", output}}}}});
      emit("tool_result_committed",
           {{"execution_id", exec},
            {"call_id", call_id},
            {"call_index", 0},
            {"name", "read"},
            {"content", blocks},
            {"is_error", false},
            {"duration_ms", 42},
            {"metadata", {{"path", args["path"]}}}},
           turn, cycle);
      receipt["status"] = "completed";
      receipt["completed_at"] = at;
      emit("tool_execution_completed", receipt, turn, cycle);
      json result = {{"type", "tool_result"},
                     {"tool_result",
                      {{"tool_call_id", call_id},
                       {"name", "read"},
                       {"content", blocks},
                       {"is_error", false},
                       {"call_index", 0},
                       {"duration_ms", 42}}}};
      node("tool_result", cycle, message("tool", json::array({result})), json::object());
    }
    emit("cycle_completed", {{"cycle_id", cycle}}, turn, cycle);
  }
  emit("turn_completed",
       {{"reason", "completed"},
        {"cycles", kToolCycles + 1},
        {"tool_calls", kToolCycles},
        {"working_seconds", 42.5},
        {"waiting_seconds", 0}},
       turn, "");
}

// ORU_BENCH_SESSION_DIR names a folder that keeps the built session between runs.
Fixture& Session() {
  static Fixture f;
  static const bool built = [] {
    const char* keep = std::getenv("ORU_BENCH_SESSION_DIR");
    if (keep != nullptr && *keep != '\0') {
      f.dir = keep;
      f.keep = true;
      std::filesystem::create_directories(f.dir);
      std::ifstream saved(f.dir + "/bench-session");
      std::string id;
      if (saved >> id >> f.payload_bytes) {
        f.store = OpenStore(f.dir);
        f.id = standard::SessionID(id);
        return true;
      }
    } else {
      char tmpl[] = "/tmp/oru-bench-open-XXXXXX";
      f.dir = ::mkdtemp(tmpl);
    }
    f.store = OpenStore(f.dir);
    auto manager = *ss::NewManager(f.store.events, f.dir, {});
    auto h = *manager->CreateSession(oru::base::Context::Background(), "big session");
    f.id = h->ID();
    h.reset();
    manager.reset();

    TextMaker texts;
    std::vector<standard::EventEnvelope> batch;
    uint64_t seq = 2;  // session_created, branch_created
    std::string head;
    auto push = [&](std::string_view type, const json& payload, const std::string& turn,
                    const std::string& cycle) {
      batch.push_back(Make(f.id, ++seq, type, payload, turn, cycle));
      f.payload_bytes += batch.back().payload.Bytes().size();
    };
    for (int t = 0; seq < kEvents; ++t) {
      EmitTurn(t, texts, f.id, head, push);
      if (batch.size() >= 4000) {
        Check(f.store.events->AppendEvents(oru::base::Context::Background(), batch));
        batch.clear();
      }
    }
    Check(f.store.events->AppendEvents(oru::base::Context::Background(), batch));
    if (f.keep)
      std::ofstream(f.dir + "/bench-session") << f.id.String() << ' ' << f.payload_bytes << '\n';
    return true;
  }();
  (void)built;
  return f;
}

void Counters(benchmark::State& state, Fixture& f) {
  state.counters["events"] =
      static_cast<double>(*f.store.events->LastSeq(oru::base::Context::Background(), f.id));
  state.counters["payload_MB"] = static_cast<double>(f.payload_bytes) / 1e6;
  std::error_code ec;
  state.counters["db_MB"] =
      static_cast<double>(std::filesystem::file_size(f.dir + "/oru.db", ec)) / 1e6;
}

void BM_OpenBigSession(benchmark::State& state) {
  Fixture& f = Session();
  for (auto _ : state) {
    auto manager = *ss::NewManager(f.store.events, f.dir, {});
    auto handle = manager->OpenSession(f.id);
    if (!handle) {
      state.SkipWithError(handle.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize((*handle)->SeqCounter());
    // Letting go of the folded session is not part of opening.
    state.PauseTiming();
    handle->reset();
    manager.reset();
    state.ResumeTiming();
  }
  Counters(state, f);
}
BENCHMARK(BM_OpenBigSession)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// The child's side: open the session in this fresh process and print the memory figures.
int OpenAndReportRss(const std::string& dir, const std::string& id) {
  Store store = OpenStore(dir);
  auto manager = *ss::NewManager(store.events, dir, {});
  long before = StatusKB("VmRSS:");
  auto handle = manager->OpenSession(standard::SessionID(id));
  if (!handle) {
    fprintf(stderr, "open: %s\n", handle.error().Message().c_str());
    return 1;
  }
  printf("%ld %ld %ld %ld %ld\n", before, StatusKB("VmRSS:"), StatusKB("VmHWM:"),
         StatusKB("RssAnon:"), StatusKB("RssFile:"));
  return 0;
}

// Resident memory of a process that has just opened the session: the whole figure, the part
// before opening (program, database connection), the peak during the replay, and the whole
// split into anonymous memory and mapped file pages.
void BM_OpenBigSessionRss(benchmark::State& state) {
  Fixture& f = Session();
  long before = 0, after = 0, peak = 0, anon = 0, file = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string id = f.id.String();
    char* argv[] = {self.data(), const_cast<char*>("--open-rss"), f.dir.data(), id.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld", &before, &after, &peak, &anon, &file) !=
            5) {
      state.SkipWithError("child failed");
      break;
    }
  }
  state.counters["rss_MB"] = static_cast<double>(after) / 1024;
  state.counters["rss_before_open_MB"] = static_cast<double>(before) / 1024;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024;
  // Anonymous memory (the heap) and pages of the database file the reads mapped.
  state.counters["rss_anon_MB"] = static_cast<double>(anon) / 1024;
  state.counters["rss_file_MB"] = static_cast<double>(file) / 1024;
  Counters(state, f);
}
BENCHMARK(BM_OpenBigSessionRss)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A clone of the whole visible conversation, the source opened beforehand (the clone reopens
// nothing: the source handle is cached by the manager).
void BM_CloneBigSession(benchmark::State& state) {
  Fixture& f = Session();
  const auto& bg = oru::base::Context::Background();
  auto manager = *ss::NewManager(f.store.events, f.dir, {});
  if (auto opened = manager->OpenSession(f.id); !opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  int64_t nodes = 0;
  for (auto _ : state) {
    auto clone = manager->CloneSession(bg, f.id, standard::NodeID(), "clone");
    if (!clone) {
      state.SkipWithError(clone.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    nodes = static_cast<int64_t>((*clone)->Tree()->Size());
    standard::SessionID id = (*clone)->ID();
    clone->reset();
    (void)manager->ForgetSession(id);
    (void)f.store.repo->DeleteSession(bg, id);
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  Counters(state, f);
}
BENCHMARK(BM_CloneBigSession)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// The clone as a caller meets it when the source is not open yet: opening included.
void BM_OpenAndCloneBigSession(benchmark::State& state) {
  Fixture& f = Session();
  const auto& bg = oru::base::Context::Background();
  for (auto _ : state) {
    auto manager = *ss::NewManager(f.store.events, f.dir, {});
    auto clone = manager->CloneSession(bg, f.id, standard::NodeID(), "clone");
    if (!clone) {
      state.SkipWithError(clone.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    standard::SessionID id = (*clone)->ID();
    clone->reset();
    manager.reset();
    (void)f.store.repo->DeleteSession(bg, id);
    state.ResumeTiming();
  }
  Counters(state, f);
}
BENCHMARK(BM_OpenAndCloneBigSession)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open-rss") == 0) {
    return OpenAndReportRss(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
