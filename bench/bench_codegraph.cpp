// Code graph: a full index of a tree of 2,000 Go files (50 folders of 40 files, each file a
// type with two methods and three functions that call into other files), a rescan that finds
// nothing changed, the re-index of one edited file, and the CodeGraph tool's heavier queries on
// the indexed tree; and Bootstrap plus Close of the App in a small git workspace, where start-up
// opens the launch workspace's code graph and shut-down stops its first scan.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "app/app.h"
#include "platform/codegraph/codegraph.h"
#include "platform/syntax/tsengine/engine.h"
#include "store/database/database.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace {

using namespace oru;
namespace cg = oru::platform::codegraph;
namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 40;

// Files are numbered across the whole tree, and that number goes into the declared type and
// function names so they stay unique. For folder 3, file 7: n = 3 * 40 + 7 = 127, next = 128 and
// far = (889 + 13) % 2000 = 902. T127.Value then calls Helper128, Helper127 calls Work902, and
// Work127 calls Helper128 and Helper902. The modulo wraps file 1999 round to 0, so every call has
// a definition in the full tree. Doubled braces in the template are fmt escapes for single ones.
std::string fileSource(int folder, int file) {
  const int n = folder * kFilesPerFolder + file;
  const int next = (n + 1) % (kFolders * kFilesPerFolder);
  const int far = (n * 7 + 13) % (kFolders * kFilesPerFolder);
  return fmt::format(R"(package p{0}

import (
	"fmt"
	"strings"
)

// T{1} holds a value.
type T{1} struct {{
	value int
	name  string
}}

// Value returns the value.
func (t *T{1}) Value() int {{
	return t.value + Helper{2}(t.value)
}}

// Name returns the name.
func (t *T{1}) Name() string {{
	return strings.ToUpper(t.name)
}}

// Helper{1} doubles.
func Helper{1}(x int) int {{
	if x > 100 {{
		return Work{3}(x - 1)
	}}
	return x * 2
}}

// Work{1} works.
func Work{1}(x int) int {{
	fmt.Println("work", x)
	return Helper{2}(x) + Helper{3}(x)
}}

// Run{1} runs.
func Run{1}() {{
	t := &T{1}{{value: 1, name: "x"}}
	fmt.Println(t.Value(), t.Name(), Work{1}(3))
}}
)",
                     folder, n, next, far);
}

// The repository and the databases sit side by side in one temporary folder, so the database files
// stay out of the tree being indexed. dir must be declared before repo, whose initialiser reads
// it.
struct Tree {
  testkit::TempDir dir{"oru-bench-codegraph-"};
  std::string repo = (dir.Path() / "repo").string();
  std::shared_ptr<platform::syntax::tsengine::Engine> engine = platform::syntax::tsengine::Default();
  int dbs = 0;

  Tree() {
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(fs::path(repo) / fmt::format("p{}", f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::ofstream(fs::path(repo) / fmt::format("p{}/f{}.go", f, i)) << fileSource(f, i);
      }
    }
    // Makes the folder a git repository; the files are neither staged nor committed.
    if (std::system(("git init -q " + repo).c_str()) != 0) std::abort();
  }

  // The counter gives each call its own file (graph0.db, graph1.db), so no index starts from rows
  // an earlier one wrote.
  std::shared_ptr<store::database::Database> freshDB() {
    auto db = store::database::Database::Open(
        "", (dir.Path() / fmt::format("graph{}.db", dbs++)).string(),
        foundation::log::BaseLogger(nullptr));
    if (!db) std::abort();
    return std::move(*db);
  }

  std::shared_ptr<cg::Runner> runner(std::shared_ptr<store::database::Database> db) {
    cg::Config cfg;
    cfg.root = repo;
    return *cg::NewRunner(std::move(db), engine, cfg);
  }
};

// Built on the first call and kept until the process ends, so the 2,000 files are written once for
// all benchmarks that use them.
Tree& shared() {
  static Tree* t = new Tree();
  return *t;
}

// A new database and runner per iteration make every Sync a full index. Only Sync is timed:
// opening, reading the counters and closing happen while the clock is paused.
void BM_IndexTree(benchmark::State& state) {
  Tree& t = shared();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = t.freshDB();
    auto r = t.runner(db);
    state.ResumeTiming();
    if (!r->Sync(base::Context::Background())) state.SkipWithError("index failed");
    state.PauseTiming();
    state.counters["symbols"] = static_cast<double>(r->Status().symbols);
    state.counters["references"] = static_cast<double>(r->Status().references);
    // Lets go of the runner before its database is closed on the next line.
    r.reset();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_IndexTree)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Indexed {
  std::shared_ptr<store::database::Database> db;
  std::shared_ptr<cg::Runner> runner;
  std::shared_ptr<cg::Reader> reader;
};

// The static's initialiser runs once, so the rescan, edit and query benchmarks share one index.
// Each calls this before its loop, which keeps the full first Sync out of the timings.
Indexed& indexed() {
  static Indexed* x = [] {
    Tree& t = shared();
    auto* i = new Indexed();
    i->db = t.freshDB();
    i->runner = t.runner(i->db);
    if (!i->runner->Sync(base::Context::Background())) std::abort();
    i->reader = cg::ReaderOf(i->runner);
    return i;
  }();
  return *x;
}

void BM_RescanUnchanged(benchmark::State& state) {
  auto& x = indexed();
  for (auto _ : state) {
    if (!x.runner->Sync(base::Context::Background())) state.SkipWithError("rescan failed");
  }
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond);

// Each round rewrites the file as its base text plus one differently named function, so the
// content changes between rounds while the file does not grow. The stream is a temporary, closed
// at the end of its statement, so the text is on disk before Sync looks.
void BM_ReindexOneEditedFile(benchmark::State& state) {
  auto& x = indexed();
  Tree& t = shared();
  const fs::path file = fs::path(t.repo) / "p3/f7.go";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file) << fileSource(3, 7) << fmt::format("\nfunc Extra{}() {{}}\n", round++);
    state.ResumeTiming();
    if (!x.runner->Sync(base::Context::Background())) state.SkipWithError("rescan failed");
  }
}
BENCHMARK(BM_ReindexOneEditedFile)->Unit(benchmark::kMillisecond);

void BM_Query(benchmark::State& state, cg::Query q) {
  auto& x = indexed();
  for (auto _ : state) {
    auto r = x.reader->Query(base::Context::Background(), q);
    if (!r) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
// Number 1000 is folder 25, file 0 (25 * 40 + 0), the same file the "file" query below asks for.
BENCHMARK_CAPTURE(BM_Query, search, cg::Query{.operation = "search", .target = "Helper1000"})
    ->Unit(benchmark::kMicrosecond);
// The generator gives Helper1000 three callers: T999.Value and Work999, for which 1000 is next,
// and Work141, for which it is far ((141 * 7 + 13) % 2000 = 1000).
BENCHMARK_CAPTURE(BM_Query, callers, cg::Query{.operation = "callers", .target = "Helper1000"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, impact, cg::Query{.operation = "impact", .target = "Helper1000"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, file, cg::Query{.operation = "file", .path = "p25/f0.go"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, hubs, cg::Query{.operation = "hubs"})->Unit(benchmark::kMicrosecond);

void BM_BootstrapCloseInGitWorkspace(benchmark::State& state) {
  testkit::EnvGuard env;
  const fs::path workspace = env.Home() / "project";
  fs::create_directories(workspace);
  // Files 0 to 19 only, all in one folder. Most far calls name functions that this small workspace
  // lacks: file 1 refers to Work20 and Helper20, while file 0 finds its far target, 13.
  for (int i = 0; i < 20; ++i) {
    std::ofstream(workspace / fmt::format("f{}.go", i)) << fileSource(0, i);
  }
  if (std::system(("git init -q " + workspace.string()).c_str()) != 0) std::abort();
  std::ofstream(env.OruHome() / "config.yaml") << "logging: {level: error}\n";
  app::BootstrapOptions o;
  o.Workspace = workspace.string();
  // The first start creates the databases; the measured ones find them.
  if (auto first = app::Bootstrap(base::Context::Background(), o)) (void)(*first)->Close();
  for (auto _ : state) {
    auto a = app::Bootstrap(base::Context::Background(), o);
    if (!a) {
      state.SkipWithError(a.error().Message().c_str());
      return;
    }
    (void)(*a)->Close();
  }
}
BENCHMARK(BM_BootstrapCloseInGitWorkspace)->Unit(benchmark::kMillisecond);

}  // namespace
