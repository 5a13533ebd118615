// The terminal UI's content renderers: Markdown whole and streaming, syntax colouring, cards and
// output cleaning, each on inputs the size a long session gives them.
#include <benchmark/benchmark.h>

#include <string>

#include "testkit/markdown_answer.h"
#include "ui/tui/chat/card.h"
#include "ui/tui/diff/diff.h"
#include "ui/tui/markdown/renderer.h"
#include "ui/tui/markdown/streaming.h"
#include "ui/tui/styles/clean.h"
#include "ui/tui/styles/styles.h"
#include "ui/tui/xchroma/format.h"
#include "ui/tui/xchroma/lexer.h"

namespace {

using namespace oru::ui::tui;
namespace testkit = oru::testkit;

// Built once on first use. It lives until the program ends, so the references and pointers handed
// to renderers and cards stay valid.
const styles::Styles& Dark() {
  static const styles::Styles s = styles::New(styles::DarkPalette());
  return s;
}

using testkit::CodeLines;

// Paragraphs, lists and code, grown to about n bytes.
std::string LongAnswer(size_t n) {
  std::string s;
  int i = 0;
  // Grows by whole parts, so the result has at least n bytes and may run past n by less than one
  // part. The number makes each part's text different.
  while (s.size() < n) {
    s += "## Part " + std::to_string(i) + "\n\nA paragraph explaining step " + std::to_string(i) +
         " in words that wrap across the width of the terminal window more than once.\n\n";
    s += "- item one\n- item two\n\n```go\nfunc f() int { return " + std::to_string(i) + " }\n```\n\n";
    ++i;
  }
  return s;
}

void BM_MarkdownAnswer4K(benchmark::State& state) {
  auto r = *markdown::NewRenderer(100, true, Dark().Markdown, "oru");
  std::string md = testkit::MarkdownAnswer4K();
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(md));
  // Counts the input's bytes, not the rendered output's, so the rate is Markdown read per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_MarkdownAnswer4K);

// One streaming step: the answer grows by 64 bytes and is drawn again.
void BM_StreamingStep(benchmark::State& state) {
  auto r = *markdown::NewRenderer(100, true, Dark().Markdown, "oru");
  size_t base = static_cast<size_t>(state.range(0));
  // Leaves room for at least 64 steps of 64 bytes beyond the starting length: 5,120 grows to
  // 9,216.
  std::string md = LongAnswer(base + 64 * 64);
  markdown::Streaming s;
  size_t len = base;
  // Draws the starting text untimed, so the first timed step already has earlier text to build on.
  s.Render(std::string_view(md).substr(0, len), 100, r);
  for (auto _ : state) {
    len += 64;
    // Out of text: go back to the starting length. The streaming state is reset and primed again
    // with the timer paused, so the long first draw is not counted as a step.
    if (len > md.size()) {
      state.PauseTiming();
      len = base;
      s.Reset();
      s.Render(std::string_view(md).substr(0, len), 100, r);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(s.Render(std::string_view(md).substr(0, len), 100, r));
  }
}
BENCHMARK(BM_StreamingStep)->Arg(5 * 1024)->Arg(50 * 1024);

void BM_ColourCpp1MiB(benchmark::State& state) {
  std::string code;
  while (code.size() < (1 << 20)) code += CodeLines(1) + "#include <vector>\nauto s = R\"x(raw)x\"; /* c */\n";
  const auto* lexer = xchroma::MatchLexer("big.cpp");
  xchroma::Formatter f;
  // Tokenising and formatting are timed together.
  for (auto _ : state) benchmark::DoNotOptimize(f.FormatString(Dark().ChromaTheme(), lexer->Tokenise(code)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_ColourCpp1MiB)->Unit(benchmark::kMillisecond);

void BM_Card10kLines(benchmark::State& state) {
  chat::Opts o{.ToolName = "some_tool", .Args = R"({"path":"src/x.cpp"})"};
  // The result text is built before the loop, so only making the card is timed.
  for (int i = 0; i < 10000; ++i) o.Result += "output line " + std::to_string(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(chat::New(&Dark(), 100, &o));
}
BENCHMARK(BM_Card10kLines)->Unit(benchmark::kMicrosecond);

// Each line holds colour codes, a carriage return that overwrites a progress figure, and an
// erase-to-end-of-line code, so the different cleaners all meet sequences of their own kind.
std::string Output1MiB() {
  std::string s;
  while (s.size() < (1 << 20)) s += "\x1b[32mok\x1b[0m test case passed 10%\r100%\x1b[K\n";
  return s;
}

void BM_Clean1MiB(benchmark::State& state) {
  std::string out = Output1MiB();
  for (auto _ : state) {
    // The benchmark's argument picks the function, and DenseRange(0, 4) below runs each once; 4
    // falls to the default. A new case needs that range widened.
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(styles::SimulateCarriageReturns(out)); break;
      case 1: benchmark::DoNotOptimize(styles::StripCursorControl(out)); break;
      case 2: benchmark::DoNotOptimize(styles::StripANSI(out)); break;
      case 3: benchmark::DoNotOptimize(styles::RemapANSI16(out, styles::ArtifactPalette())); break;
      default: benchmark::DoNotOptimize(styles::PaintBackground(out, Dark().palette.ToolPendingBg)); break;
    }
  }
}
BENCHMARK(BM_Clean1MiB)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// Two files of 10,000 lines that differ in 100 places.
void BM_Myers10kLines(benchmark::State& state) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 10000; ++i) a.push_back("line " + std::to_string(i) + " of the original file");
  b = a;
  for (int i = 0; i < 100; ++i) b[static_cast<size_t>(i * 97 + 13)] = "changed " + std::to_string(i);
  for (auto _ : state) benchmark::DoNotOptimize(diff::Unified(a, b, 3));
}
BENCHMARK(BM_Myers10kLines)->Unit(benchmark::kMicrosecond);

}  // namespace
