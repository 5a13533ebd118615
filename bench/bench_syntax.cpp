// Syntax engine: the outline of a 1 MiB source file from a fresh parse (in pieces on several
// threads; the drain that empties the cache between runs is not timed), and after a one-line
// change of a cached file (a reparse of the piece it falls in). The Go file is the flat worst
// case (some 11,000 small top-level functions, whose count a whole-file reparse is linear in);
// the TypeScript file holds the same code as methods of classes of 20. An unchanged source
// reuses the cached pieces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/syntax/tsengine/engine.h"

namespace {

using namespace oru;
namespace syn = oru::platform::syntax;

// Just under 1 MiB of source: many small declarations with comments and bodies.
std::string Source(const std::string& lang) {
  std::string s = lang == "go" ? "package big\n\n" : "";
  for (int i = 0; s.size() < syn::kDefaultMaxSourceBytes - 4000; ++i) {
    if (lang == "go") {
      s += fmt::format("// F{0} adds.\nfunc F{0}(a, b int) int {{\n\tif a > b {{\n\t\treturn a - b\n"
                       "\t}}\n\treturn a + b + {0}\n}}\n\n", i);
      continue;
    }
    s += fmt::format("// C{} holds twenty methods.\nexport class C{} {{\n", i, i);
    for (int m = 0; m < 20; ++m) {
      s += fmt::format("  // m{0} adds.\n  m{0}(a: number, b: number): number {{\n    if (a > b) {{\n"
                       "      return a - b;\n    }}\n    return a + b + {1};\n  }}\n\n", m, i * 20 + m);
    }
    s += "}\n\n";
  }
  return s;
}

std::string Path(const std::string& lang) { return lang == "go" ? "big.go" : "big.ts"; }

void OutlineFresh(benchmark::State& state, const std::string& lang, bool whole) {
  std::string src = Source(lang);
  auto engine = whole ? syn::tsengine::New({}, {.min_source_bytes = INT64_MAX})
                      : syn::tsengine::Default();
  std::string reason;
  for (auto _ : state) {
    state.PauseTiming();
    engine->Drain();
    state.ResumeTiming();
    auto o = engine->Outline(base::Context::Background(), {Path(lang), src, false}, &reason);
    if (!o) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

void OutlineAfterOneLineChange(benchmark::State& state, const std::string& lang) {
  std::string a = Source(lang);
  std::string b = a;
  size_t at = b.find("return a + b + 500");
  b.replace(at, 18, "return a * b + 501");
  auto engine = syn::tsengine::Default();
  std::string reason;
  engine->Outline(base::Context::Background(), {Path(lang), a, false}, &reason);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto o = engine->Outline(base::Context::Background(), {Path(lang), flip ? b : a, false},
                             &reason);
    if (!o) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(o);
  }
  if (engine->Stats().full_parses != 1) state.SkipWithError("a change was parsed from scratch");
}

void OutlineUnchanged(benchmark::State& state, const std::string& lang) {
  std::string src = Source(lang);
  auto engine = syn::tsengine::Default();
  std::string reason;
  for (auto _ : state) {
    auto o = engine->Outline(base::Context::Background(), {Path(lang), src, false}, &reason);
    if (!o) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(o);
  }
}

BENCHMARK_CAPTURE(OutlineFresh, go, std::string("go"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OutlineFresh, typescript, std::string("ts"), false)->Unit(benchmark::kMillisecond);
// The same sources parsed whole, as a source with a syntax error is.
BENCHMARK_CAPTURE(OutlineFresh, go_whole, std::string("go"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OutlineFresh, typescript_whole, std::string("ts"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OutlineAfterOneLineChange, go, std::string("go"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OutlineAfterOneLineChange, typescript, std::string("ts"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OutlineUnchanged, go, std::string("go"))->Unit(benchmark::kMillisecond);

}  // namespace
