// The context compiler on a long session: one request built from a 10,000-node branch (about
// 30 MiB of text, a third of it tool output) with the shake on, and the token estimate on ASCII
// text. Heap growth is counted by a global allocator hook around each compile.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "agent/context/builder.h"
#include "agent/context/estimator.h"

namespace {

// Bytes now held through the operators below, and the highest value seen since the peak was last
// reset. They are atomic because any thread may allocate.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// fetch_add returns the old value, so delta is added again to get the new one. A failed exchange
// reloads peak, and the loop ends once this thread has stored its value or another has stored one
// at least as high. With live 100 and peak 120, +50 raises the peak to 150; a following -30 leaves
// it there.
void Track(int64_t delta) {
  int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Counts the usable size of the block, not n, because delete can ask for that same figure again
// and the two then cancel out. malloc(0) may return null, which would look like a failure, hence
// at least one byte.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before free, while the block is still valid.
  Track(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// The size passed in is ignored: it is the requested one, and subtracting it would let g_live
// drift.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace sd = oru::foundation::standard;
namespace cx = oru::agent::context;

// Returns exactly n ASCII bytes; the last word is cut if it runs over. The seed picks the first
// word: 't' is 116, so the text starts at index 6, "paired ".
std::string Text(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  const char* words[] = {
      "the ",   "context ", "compiler ", "keeps ",    "tool ",
      "calls ", "paired ",  "with ",     "results\n", "src/agent/context/builder.cpp "};
  size_t i = static_cast<size_t>(seed);
  while (s.size() < n) s += words[i++ % 10];
  s.resize(n);
  return s;
}

sd::Node MakeNode(int i, sd::Role role, std::vector<sd::Content> content, int turn) {
  sd::Node n;
  n.id = sd::NodeID("node-msg-" + std::to_string(i));
  n.turn_id = sd::TurnID("turn-" + std::to_string(turn));
  sd::Message m;
  m.id = sd::MessageID("msg-" + std::to_string(i));
  m.role = std::move(role);
  m.content = std::move(content);
  n.message = std::move(m);
  return n;
}

// 2,500 turns of four nodes: request, tool call, tool output, answer.
std::vector<sd::Node> Session() {
  std::vector<sd::Node> nodes;
  nodes.reserve(10000);
  int id = 0;
  for (int t = 0; t < 2500; ++t) {
    nodes.push_back(MakeNode(id++, sd::kRoleUser, {sd::NewTextContent(Text(2700, 't'))}, t));
    // The call and its result carry the same id, which is what pairs them.
    std::string call_id = "call_" + std::to_string(t);
    std::string tool = t % 3 == 0 ? "read" : "bash";
    // Only 40 paths exist, so the same files are read again and again through the session. The
    // read test comes first: turn 7 runs git status, but turn 21, also a multiple of 7, is a read.
    std::string args =
        t % 3 == 0 ? R"({"path":"src/file)" + std::to_string(t % 40) + R"(.cpp"})"
                   : (t % 7 == 0 ? R"({"command":"git status"})" : R"({"command":"make test"})");
    nodes.push_back(MakeNode(
        id++, sd::kRoleAssistant,
        {sd::NewToolCallContent(call_id, tool, oru::base::RawJson::Unchecked(args), 0)}, t));
    // The average is (12000 + 4 * 1750) / 5 = 3,800 bytes out of 2700 + 3800 + 6000 = 12,500 per
    // turn, or about 30%.
    size_t out = t % 5 == 0 ? 12000 : 1750;  // a third of the text overall
    nodes.push_back(
        MakeNode(id++, sd::kRoleTool,
                 {sd::NewToolResultContent(call_id, tool, {sd::NewTextContent(Text(out, 'o'))},
                                           t % 11 == 0, std::nullopt, 0)},
                 t));
    nodes.push_back(MakeNode(id++, sd::kRoleAssistant, {sd::NewTextContent(Text(6000, 'a'))}, t));
  }
  return nodes;
}

void BM_CompileLongSession(benchmark::State& state) {
  static const std::vector<sd::Node> nodes = Session();
  size_t bytes = 0;
  for (const auto& n : nodes) {
    for (const auto& c : n.message->content) {
      if (c.text) bytes += c.text->text.size();
      if (c.tool_result) bytes += c.tool_result->content[0].text->text.size();
    }
  }
  auto compiler =
      cx::NewCompilerWithBudgetCalculator(cx::NewBudgetCalculator(4000, 8000, 8000, 4000));
  cx::BuildInput in;
  in.session_id = sd::SessionID("s");
  in.history = cx::ListNodes(nodes);
  // Must match the id MakeNode gave the last of the 2,500 turns, numbered from 0.
  in.turn_snapshot.turn_id = sd::TurnID("turn-2499");
  in.turn_snapshot.original_request = "continue";
  in.cycle_snapshot.cycle_id = sd::CycleID("cyc-1");
  // Far too small for the whole history: 31.25 million bytes would need about 156 bytes per token
  // to fit.
  in.cycle_snapshot.model.context_window = 200000;
  in.cycle_snapshot.model.max_output = 32000;
  in.shake_config.enabled = true;
  int64_t peak_growth = 0;
  size_t messages = 0;
  for (auto _ : state) {
    // The peak is reset to the current level, so what Compile adds is measured apart from the
    // session already in memory. The request of the previous iteration is gone by now, as it lived
    // inside the loop body.
    int64_t base = g_live.load();
    g_peak.store(base);
    auto req = compiler->Compile(in);
    // Keeps the largest growth of any iteration. It is the high-water mark during Compile, so
    // buffers freed before it returns count too.
    peak_growth = std::max(peak_growth, g_peak.load() - base);
    if (!req) state.SkipWithError(req.error().Message().c_str());
    messages = req->messages.size();
    benchmark::DoNotOptimize(req);
  }
  state.counters["session_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_heap_growth_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
  state.counters["messages_sent"] = static_cast<double>(messages);
}
BENCHMARK(BM_CompileLongSession)->Unit(benchmark::kMillisecond);

void BM_EstimateAscii(benchmark::State& state) {
  std::string text = Text(1 << 20, 'e');
  for (auto _ : state) benchmark::DoNotOptimize(cx::EstimateStringTokens(text));
  // Lets the library report bytes per second: iterations times 1,048,576 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EstimateAscii);

}  // namespace
