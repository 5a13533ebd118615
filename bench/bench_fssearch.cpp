// File search on a large tree: Grep through the built-in walker and Glob against ripgrep run
// directly, and the ripgrep path with the sandbox start included against bare rg. The tree
// (the project's sources copied until it holds over 1 GiB in 100,000-200,000 files, with
// .gitignore files) is built once under $ORU_BENCH_SEARCH_TREE and reused; without that
// variable the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "foundation/log/base_logger.h"
#include "platform/sandbox/linux_backend.h"
#include "platform/security/policy.h"
#include "tools/fssearch/fssearch.h"
#include "tools/fssearch/internal/engine.h"

namespace {

namespace fs = std::filesystem;
namespace fss = oru::tools::fssearch;
namespace standard = oru::foundation::standard;

// Three routes search one shared tree: rg started directly by RunRg, and the built-in walker or
// sandboxed ripgrep through RunSearch, chosen by a flag. Both runners call Ready first, which
// builds the tree on first use and so keeps that work out of the timed loops. The direct runs take
// their arguments from the engine's own grepArgs and globArgs, so they stay in step with it. The
// tree path, source root and sandbox are function-local statics, made once and shared by all
// benchmarks.
constexpr uintmax_t kMinBytes = (1ull << 30) + (64ull << 20);
// Source files above 5 MiB are left out of the copies.
constexpr uintmax_t kMaxFileBytes = 5ull << 20;

const char* kLiteral = "ToolContext";
// Without the C escapes this is Errorf\("[a-z]+ [a-z]+ [a-z]+, which matches a call whose text
// starts with three lower-case words, such as Errorf("cannot open file.
const char* kRegex = "Errorf\\(\"[a-z]+ [a-z]+ [a-z]+";

// The benchmark runs from <build>/bin inside the checkout.
fs::path SourceRoot() {
  // Each parent_path drops one level: /w/build/bin/bench becomes /w/build/bin, /w/build and then
  // /w, giving /w/src. Moving the binary to another depth breaks this.
  static const fs::path root =
      fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "src";
  return root;
}

// The tree's folder, built on first use; empty when no folder is given or building failed.
const std::string& Tree() {
  static const std::string tree = []() -> std::string {
    const char* env = std::getenv("ORU_BENCH_SEARCH_TREE");
    if (env == nullptr || *env == 0) return {};
    fs::path root = fs::path(env) / "tree";
    // The marker lies beside the tree and is written last, so an interrupted build has none and is
    // started over. A finished tree is reused even when the sources have changed; deleting the
    // marker forces a new one.
    if (fs::exists(fs::path(env) / "complete")) return root.string();
    fs::remove_all(root);
    std::vector<std::pair<fs::path, uintmax_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(SourceRoot())) {
      if (!e.is_regular_file() || e.file_size() > kMaxFileBytes) continue;
      // Relative paths and sizes are collected once, so each copy can reuse them under its own
      // folder.
      files.emplace_back(fs::relative(e.path(), SourceRoot()), e.file_size());
    }
    uintmax_t bytes = 0, count = 0;
    // The size is tested only between copies, so the last one is always complete. The limit is
    // 1,088 MiB: sources of 40 MiB would give 28 copies, copy-000 to copy-027, with 1,120 MiB.
    for (int copy = 0; bytes < kMinBytes; ++copy) {
      fs::path dst = root / fmt::format("copy-{:03}", copy);
      for (const auto& [rel, size] : files) {
        fs::create_directories((dst / rel).parent_path());
        fs::copy_file(SourceRoot() / rel, dst / rel, fs::copy_options::overwrite_existing);
        bytes += size;
        ++count;
      }
      // Ignore rules with something to ignore, as real trees have.
      std::ofstream(dst / ".gitignore") << "*.tmp\nscratch/\n";
      // This file and scratch/a.txt both contain the literal pattern, so a search that does not
      // apply the ignore rules reports two more matches per copy.
      std::ofstream(dst / "notes.tmp") << "ToolContext scratch\n";
      fs::create_directories(dst / "scratch");
      std::ofstream(dst / "scratch" / "a.txt") << "ToolContext scratch\n";
      count += 2;
    }
    // Creating this file is what declares the tree complete, so it must stay after the last copy.
    std::ofstream(fs::path(env) / "complete") << count << " files, " << bytes << " bytes\n";
    return root.string();
  }();
  return tree;
}

bool Ready(benchmark::State& state) {
  // Tree() is evaluated here, before any timed loop, and may take long on the first call. On false
  // the benchmark is already marked as skipped and the caller must return without looping.
  if (!Tree().empty() && !fss::internal::ripgrepPath().empty()) return true;
  state.SkipWithError("set ORU_BENCH_SEARCH_TREE and put rg on PATH");
  return false;
}

std::vector<std::string> RgArgv(std::vector<std::string> args) {
  // --no-config keeps a user's ripgrep configuration file from changing the results.
  std::vector<std::string> argv = {fss::internal::ripgrepPath(), "--no-config"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void RunRg(benchmark::State& state, std::vector<std::string> args) {
  if (!Ready(state)) return;
  oru::base::ProcessSpec spec;
  spec.argv = RgArgv(std::move(args));
  spec.dir = Tree();
  size_t out = 0;
  for (auto _ : state) {
    auto r = oru::base::RunProcess(oru::base::Context::Background(), spec);
    // ripgrep exits with 1 when nothing matched, which is a valid result; 2 means an error.
    if (!r || r->exit_code > 1) state.SkipWithError("rg failed");
    // Holds the output size of the last run only, as a check that the runs produced something
    // comparable.
    out = r ? r->out.size() : 0;
  }
  state.counters["out_bytes"] = static_cast<double>(out);
}

struct Sandboxed {
  std::shared_ptr<oru::platform::sandbox::SandboxManagerImpl> manager =
      oru::platform::sandbox::NewDefaultSandboxManager(oru::foundation::log::BaseLogger());
  standard::ExecutionPolicySnapshot policy;
  Sandboxed() {
    oru::platform::security::ProfileOptions o;
    o.workspace_roots = {Tree()};
    o.home_dir = fs::temp_directory_path().string();
    policy = *oru::platform::security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, o);
    // The rg binary can lie outside the folders the preset lets a process read, so its own folder
    // is added.
    policy.permission_profile.filesystem.read_roots.push_back(
        fs::path(fss::internal::ripgrepPath()).parent_path().string());
  }
};

// Call only after Ready has returned true: the constructor uses the tree's path and the folder of
// rg.
Sandboxed& Box() {
  static Sandboxed box;
  return box;
}

// The walker ("go") or, sandboxed, ripgrep; Grep and Glob take the same two routes.
template <typename Options, typename Search>
void RunSearch(benchmark::State& state, Options o, bool sandboxed, Search search,
               const char* counter) {
  if (!Ready(state)) return;
  o.root = Tree();
  if (sandboxed) {
    // The first sandboxed benchmark builds the manager and policy here, before its loop, so only
    // the sandbox work of each search is timed.
    o.sandbox = {Box().manager, Box().policy};
  } else {
    o.engine = "go";
  }
  int64_t total = 0;
  for (auto _ : state) {
    auto page = search(oru::base::Context::Background(), o);
    if (!page) state.SkipWithError(page.error().Message().c_str());
    // Keeps the total of the last search, or 0 if it failed, so that the routes' counts can be
    // compared side by side.
    total = page ? page->total : 0;
  }
  state.counters[counter] = static_cast<double>(total);
}

void RunGrep(benchmark::State& state, const char* pattern, bool sandboxed) {
  fss::GrepOptions o;
  o.pattern = pattern;
  // The generic lambda wraps fss::Grep so that RunSearch can take it as a plain argument; RunGlob
  // does the same for Glob.
  RunSearch(state, o, sandboxed, [](auto ctx, const auto& opts) { return fss::Grep(ctx, opts); },
            "matches");
}

void RunGlob(benchmark::State& state, bool sandboxed, const char* sort = "") {
  fss::GlobOptions o;
  // Matches paths at every depth, so the run measures listing the tree and not the selectivity of
  // a pattern.
  o.pattern = "**";
  o.sort = sort;
  RunSearch(state, o, sandboxed, [](auto ctx, const auto& opts) { return fss::Glob(ctx, opts); },
            "paths");
}

void BM_RgLiteral(benchmark::State& s) { RunRg(s, fss::internal::grepArgs(kLiteral, false)); }
void BM_GrepWalkerLiteral(benchmark::State& s) { RunGrep(s, kLiteral, false); }
void BM_GrepRipgrepLiteral(benchmark::State& s) { RunGrep(s, kLiteral, true); }
void BM_RgRegex(benchmark::State& s) { RunRg(s, fss::internal::grepArgs(kRegex, false)); }
void BM_GrepWalkerRegex(benchmark::State& s) { RunGrep(s, kRegex, false); }
void BM_GrepRipgrepRegex(benchmark::State& s) { RunGrep(s, kRegex, true); }
void BM_RgFiles(benchmark::State& s) { RunRg(s, fss::internal::globArgs()); }
void BM_GlobWalker(benchmark::State& s) { RunGlob(s, false); }
void BM_GlobRipgrep(benchmark::State& s) { RunGlob(s, true); }
// As the Glob tool asks: newest first.
void BM_GlobWalkerNewest(benchmark::State& s) { RunGlob(s, false, "mtime"); }

// The second of warm-up lets the file cache fill before at least five seconds are measured. Real
// time is needed because the CPU time of an rg child is not counted in this process.
#define SEARCH_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(5)
SEARCH_BENCH(BM_RgLiteral);
SEARCH_BENCH(BM_GrepWalkerLiteral);
SEARCH_BENCH(BM_GrepRipgrepLiteral);
SEARCH_BENCH(BM_RgRegex);
SEARCH_BENCH(BM_GrepWalkerRegex);
SEARCH_BENCH(BM_GrepRipgrepRegex);
SEARCH_BENCH(BM_RgFiles);
SEARCH_BENCH(BM_GlobWalker);
SEARCH_BENCH(BM_GlobRipgrep);
SEARCH_BENCH(BM_GlobWalkerNewest);

}  // namespace
