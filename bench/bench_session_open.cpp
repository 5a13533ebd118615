// A big session as real work leaves it (about 100,000 durable events and 100 MB of payload:
// user and assistant messages, tool calls with arguments, tool results with large outputs,
// usage on every reply), stored once in a temporary data folder. Measured: opening it for
// writing (the log streamed, checked and folded), the memory the process holds once it is
// open, and cloning it. Also a session of 30,000 larger events opened with its first request
// built, as a runtime resumes it.
//
// The memory figures come from a fresh process (this program run again with --open-rss or
// --first-request-rss), so that nothing built for the fixture counts.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/context/builder.h"
#include "session_fixture.h"

extern char** environ;

namespace {

namespace standard = oru::foundation::standard;
namespace ss = oru::store::session;
namespace cx = oru::agent::context;

constexpr uint64_t kEvents = 100'000;

using oru::bench::SessionFixture;
using oru::bench::SessionStore;
using oru::bench::StatusKB;

SessionFixture& Session() {
  static std::unique_ptr<SessionFixture> fixture = oru::bench::BuildSession(kEvents);
  return *fixture;
}

void Counters(benchmark::State& state, SessionFixture& f) {
  state.counters["events"] =
      static_cast<double>(*f.store.events->LastSeq(oru::base::Context::Background(), f.id));
  state.counters["payload_MB"] = static_cast<double>(f.payload_bytes) / 1e6;
  std::error_code ec;
  state.counters["db_MB"] =
      static_cast<double>(std::filesystem::file_size(f.dir + "/oru.db", ec)) / 1e6;
}

// What a runtime does first with a session it resumes: the first request built from the
// active branch (its nodes read from the opened handle, compacted as the handle says).
void FirstRequest(ss::SessionHandle& handle) {
  auto snapshot = handle.ContextSnapshot(handle.ActiveBranch().id);
  if (!snapshot) {
    fprintf(stderr, "context: %s\n", snapshot.error().Message().c_str());
    std::abort();
  }
  static const auto compiler =
      cx::NewCompilerWithBudgetCalculator(cx::NewBudgetCalculator(4000, 8000, 8000, 4000));
  cx::BuildInput in;
  in.session_id = handle.ID();
  in.branch_id = handle.ActiveBranch().id;
  in.head = handle.ActiveBranch().head;
  in.history = snapshot->nodes;
  in.compactions = snapshot->state.compactions;
  in.turn_snapshot.turn_id = standard::TurnID("turn_next");
  in.turn_snapshot.original_request = "continue";
  in.cycle_snapshot.cycle_id = standard::CycleID("cycle_next");
  in.cycle_snapshot.model.context_window = 200000;
  in.cycle_snapshot.model.max_output = 32000;
  in.shake_config.enabled = true;
  auto request = compiler->Compile(in);
  if (!request) {
    fprintf(stderr, "compile: %s\n", request.error().Message().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(request->messages.size());
}

// Opening the session for writing (and building its first request when asked), each time in
// a new manager. Letting go of the folded session is not part of it.
void TimeOpen(benchmark::State& state, SessionFixture& f, bool first_request) {
  for (auto _ : state) {
    auto manager = *ss::NewManager(f.store.events, f.dir, {});
    auto handle = manager->OpenSession(f.id);
    if (!handle) {
      state.SkipWithError(handle.error().Message().c_str());
      break;
    }
    if (first_request) FirstRequest(**handle);
    benchmark::DoNotOptimize((*handle)->SeqCounter());
    state.PauseTiming();
    handle->reset();
    manager.reset();
    state.ResumeTiming();
  }
  Counters(state, f);
}

void BM_OpenBigSession(benchmark::State& state) { TimeOpen(state, Session(), false); }
BENCHMARK(BM_OpenBigSession)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// The child's side: open the session in this fresh process (and build the first request when
// asked) and print the memory figures.
int OpenAndReportRss(const std::string& dir, const std::string& id, bool first_request) {
  SessionStore store = oru::bench::OpenSessionStore(dir);
  auto manager = *ss::NewManager(store.events, dir, {});
  long before = StatusKB("VmRSS:");
  auto handle = manager->OpenSession(standard::SessionID(id));
  if (!handle) {
    fprintf(stderr, "open: %s\n", handle.error().Message().c_str());
    return 1;
  }
  if (first_request) FirstRequest(**handle);
  printf("%ld %ld %ld %ld %ld\n", before, StatusKB("VmRSS:"), StatusKB("VmHWM:"),
         StatusKB("RssAnon:"), StatusKB("RssFile:"));
  return 0;
}

// Resident memory of a process that has just opened the session (mode "--open-rss") or also
// built its first request ("--first-request-rss"): the whole figure, the part before opening
// (program, database connection), the peak, and the whole split into anonymous memory and
// mapped file pages.
void ChildRss(benchmark::State& state, SessionFixture& f, const char* mode) {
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
    char* argv[] = {self.data(), const_cast<char*>(mode), f.dir.data(), id.data(), nullptr};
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

void BM_OpenBigSessionRss(benchmark::State& state) { ChildRss(state, Session(), "--open-rss"); }
BENCHMARK(BM_OpenBigSessionRss)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A clone of the whole visible conversation, the source opened beforehand (the clone reopens
// nothing: the source handle is cached by the manager).
void BM_CloneBigSession(benchmark::State& state) {
  SessionFixture& f = Session();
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
  SessionFixture& f = Session();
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

// A session of 30,000 events and about 100 MB (tool outputs five times larger), as the
// runtime meets it when the user comes back: opened for writing (replayed, a dangling turn
// settled), then the first request built from its active branch.
SessionFixture& Session30k() {
  static std::unique_ptr<SessionFixture> fixture = oru::bench::BuildSession(30'000, 5.5);
  return *fixture;
}

void BM_OpenAndFirstRequest30k(benchmark::State& state) { TimeOpen(state, Session30k(), true); }
BENCHMARK(BM_OpenAndFirstRequest30k)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_OpenAndFirstRequest30kRss(benchmark::State& state) {
  ChildRss(state, Session30k(), "--first-request-rss");
}
BENCHMARK(BM_OpenAndFirstRequest30kRss)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open-rss") == 0) {
    return OpenAndReportRss(argv[2], argv[3], false);
  }
  if (argc == 4 && std::strcmp(argv[1], "--first-request-rss") == 0) {
    return OpenAndReportRss(argv[2], argv[3], true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
