// The terminal UI's transcript: replaying a 10,000-block session through the event adapter, its
// first frame, a re-layout after a width change, frames while text streams, page scrolls, and
// one streamed delta.
#include <unistd.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/standard/message.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/session.h"
#include "ui/tui/adapter.h"
#include "ui/tui/screen_view.h"

namespace st = oru::foundation::standard;
namespace tui = oru::ui::tui;
using Json = nlohmann::json;

namespace {

// A fixed instant, 490,560 hours (56 years of 365 days, no leap days) after ZeroTime(). The host's
// clock, the event timestamps and the screen's starting time are all taken from it, so the
// replayed data does not depend on when the benchmark runs.
const st::Time kT0 = oru::base::ZeroTime() + std::chrono::hours(24 * 365 * 56);

struct Host : tui::AdapterHost {
  st::Time Now() override { return kT0; }
};

// Forms the ids from the numbers given, so events with the same turn and cycle numbers share a
// turn_id and a cycle_id. Durability is durable by default; the streaming benchmarks overwrite it
// with transient after the call and pass 0 as seq.
st::EventEnvelope Env(std::string type, Json payload, uint64_t seq, int turn, int cycle) {
  st::EventEnvelope e;
  e.id = st::EventID(fmt::format("evt-{}", seq));
  e.session_id = st::SessionID("s1");
  e.turn_id = st::TurnID(fmt::format("t{}", turn));
  e.cycle_id = st::CycleID(fmt::format("c{}", cycle));
  e.type = st::EventType(std::move(type));
  e.durability = st::kEventDurabilityDurable;
  e.seq = seq;
  e.timestamp = kT0;
  e.payload = oru::base::RawJson::FromJson(payload);
  return e;
}

// About 40,000 events that make 10,000 blocks, as the runtime stores them: per turn the user's
// node, an assistant node with one tool call, the call's receipts, its result and the result's
// node, and the turn's end (4 blocks).
// `scale` repeats the answer's prose and the result's lines: 1 gives about 1 MiB of text in all,
// 16 about 16 MiB.
std::vector<st::EventEnvelope> Session(int scale = 1) {
  std::vector<st::EventEnvelope> out;
  uint64_t seq = 0;
  std::string prose =
      "The change touches the parser and the printer; both keep their tests green. ";
  std::string result = "ok 12 tests\nok 40 tests\nall passed\n";
  // Adds scale - 1 lines: none at scale 1, fifteen at scale 16.
  for (int i = 1; i < scale; ++i) result += fmt::format("ok {} tests in suite {}\n", i * 3, i);
  // The size is checked only between turns and each turn appends nine events, so the log ends on a
  // whole turn: 4,444 turns give 39,996 events, one more is made, and the result is 4,445 turns
  // with 40,005 events.
  for (int turn = 0; out.size() < 40000; ++turn) {
    st::Message user;
    user.id = st::MessageID(fmt::format("u{}", turn));
    user.content.push_back(st::NewTextContent(fmt::format("Please fix issue {} in the parser", turn)));
    st::AssistantMessage am;
    am.id = st::MessageID(fmt::format("a{}", turn));
    std::string text;
    // Scale 1 gives four sentences and no paragraph break, since i never reaches 7. Scale 16 gives
    // 64 sentences with a break after every eighth.
    for (int i = 0; i < 4 * scale; ++i) {
      text += prose;
      if (i % 8 == 7) text += "\n\n";
    }
    am.content.push_back(st::NewTextContent(text));
    // This id ties together the assistant's tool call, the receipt, the result and the tool_result
    // node. It has to be the same in all four for them to describe one call.
    std::string call = fmt::format("call_{}", turn);
    am.content.push_back(st::NewToolCallContent(
        call, "bash", oru::base::RawJson::Unchecked(R"({"command":"make test"})"), 0));
    st::ToolExecutionReceipt r;
    r.call_id = call;
    r.execution_id = st::ToolExecutionID(fmt::format("ex_{}", turn));
    r.tool_name = "bash";
    r.started_at = kT0;
    st::ToolResult res;
    res.call_id = call;
    res.execution_id = r.execution_id;
    res.name = "bash";
    res.content.push_back(st::NewTextContent(result));
    // Wraps a message in a node and serialises it. The id is made of the turn and the type, which
    // is unique because a turn has one node of each type.
    auto node = [&](std::string type, st::Message m) {
      st::Node n;
      n.id = st::NodeID(fmt::format("node-{}-{}", turn, type));
      n.type = st::NodeType(type);
      n.message = std::move(m);
      return Json(n);
    };
    st::Message result_msg;
    st::Content part;
    part.type = st::ContentType("tool_result");
    part.tool_result = st::ToolResultContent{.tool_call_id = call, .name = "bash", .content = res.content};
    result_msg.content.push_back(part);
    out.push_back(Env("turn_started", Json::object(), ++seq, turn, 0));
    out.push_back(Env("node_created", node("user_message", user), ++seq, turn, 0));
    out.push_back(Env("cycle_started", Json::object(), ++seq, turn, 1));
    out.push_back(Env("node_created", node("assistant_message", am), ++seq, turn, 1));
    // The receipt is serialised here, before completed_at is set below, so the started event
    // carries no completion time. Setting it earlier would make both receipts look finished.
    out.push_back(Env("tool_execution_started", Json(r), ++seq, turn, 1));
    out.push_back(Env("tool_result_committed", Json(res), ++seq, turn, 1));
    r.completed_at = kT0 + std::chrono::seconds(2);
    out.push_back(Env("tool_execution_completed", Json(r), ++seq, turn, 1));
    out.push_back(Env("node_created", node("tool_result", result_msg), ++seq, turn, 1));
    out.push_back(Env("turn_completed", Json::object(), ++seq, turn, 1));
  }
  return out;
}

// Built on the first call and then shared by the benchmarks that replay it. The reference stays
// valid until the program ends.
const std::vector<st::EventEnvelope>& Events() {
  static const auto events = Session();
  return events;
}

// Makes a new model on each call, so a caller may change it without affecting another benchmark.
// The session id is set before the first event and matches the one Env() writes.
tui::AdapterModel Replayed() {
  tui::AdapterModel m;
  m.projection.session_id = st::SessionID("s1");
  Host host;
  for (const auto& e : Events()) tui::ApplyEvent(m, host, e);
  return m;
}

tui::ScreenInputs Inputs(int w, int h) {
  tui::ScreenInputs in;
  in.width = w;
  in.height = h;
  in.now = kT0;
  in.has_model = true;
  in.scrollbar_setting = "always";
  return in;
}

}  // namespace

static void BM_ReplaySession(benchmark::State& state) {
  // Fetched before the loop so that building the log is not timed, only replaying it.
  const auto& events = Events();
  size_t blocks = 0;
  for (auto _ : state) {
    tui::AdapterModel m = Replayed();
    blocks = m.timeline.Size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_ReplaySession)->Unit(benchmark::kMillisecond);

static void BM_FirstFrame(benchmark::State& state) {
  size_t text = 0, cache = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The blocks hold render output of their own, so a first frame needs a new model as well as a
    // new screen. Replaying happens with the timer paused.
    tui::AdapterModel m = Replayed();
    tui::Screen screen;
    tui::ScreenHost host;
    state.ResumeTiming();
    benchmark::DoNotOptimize(screen.View(m.timeline, Inputs(120, 40), host));
    state.PauseTiming();
    // Reset in each iteration, so the counters describe one transcript and not the sum of five.
    text = cache = 0;
    for (const auto& b : m.timeline.blocks) {
      text += b.content.size();
      cache += b.render.rows.size();
    }
    state.ResumeTiming();
  }
  state.counters["transcript_bytes"] = static_cast<double>(text);
  state.counters["render_cache_bytes"] = static_cast<double>(cache);
}
// The count is fixed because each iteration also replays the whole log untimed, which a count
// chosen by the library from timed work alone would not take into account.
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_RelayoutAfterWidthChange(benchmark::State& state) {
  tui::AdapterModel m = Replayed();
  tui::Screen screen;
  tui::ScreenHost host;
  auto in = Inputs(120, 40);
  screen.View(m.timeline, in, host);
  int i = 0;
  for (auto _ : state) {
    // The first frame above was drawn at 120, so starting with 100 (i = 0) and then alternating
    // makes every iteration a change of width.
    in.width = (i++ % 2) ? 120 : 100;
    in.msg_seq++;
    benchmark::DoNotOptimize(screen.View(m.timeline, in, host));
  }
}
BENCHMARK(BM_RelayoutAfterWidthChange)->Unit(benchmark::kMillisecond)->Iterations(6);

static void BM_StreamingFrame(benchmark::State& state) {
  tui::AdapterModel m = Replayed();
  Host host;
  tui::Screen screen;
  tui::ScreenHost sh;
  auto in = Inputs(120, 40);
  // Draws the whole transcript once before the loop, so the timed frames are those that follow a
  // first frame.
  screen.View(m.timeline, in, sh);
  st::ModelEvent me;
  me.data.text = "more words stream in ";
  // Turn 9999 lies beyond the replay's last turn, 4444, so the streamed text belongs to a turn the
  // log does not contain.
  st::EventEnvelope delta = Env("model_text_delta", Json(me), 0, 9999, 1);
  delta.durability = st::kEventDurabilityTransient;
  // Each frame timed on its own as well: the p99 statistic below is over repetitions' means.
  std::vector<double> frame_us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tui::ApplyEvent(m, host, delta);
    // Marks all the text received so far as revealed, so the frame does not depend on how far a
    // gradual reveal has come.
    m.timeline.blocks.back().revealed = static_cast<int64_t>(m.timeline.blocks.back().content.size());
    in.msg_seq++;
    in.now += std::chrono::milliseconds(50);
    benchmark::DoNotOptimize(screen.View(m.timeline, in, sh));
    // The clock is read before push_back runs, so growth of the vector stays out of the sample,
    // though it is still in the benchmark's own time.
    frame_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(frame_us.begin(), frame_us.end());
  // With 50 samples the index is 0.99 * 49 = 48.51, cut to 48: the second largest. The fixed
  // iteration count keeps the vector from being empty.
  state.counters["frame_p99_us"] =
      frame_us[static_cast<size_t>(0.99 * static_cast<double>(frame_us.size() - 1))];
}
BENCHMARK(BM_StreamingFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics(
    "p99", [](const std::vector<double>& v) {
      // Copied because the argument is const and sorting needs a mutable vector. Twenty
      // repetitions give index 18, again the second largest.
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[static_cast<size_t>(0.99 * static_cast<double>(s.size() - 1))];
    })->Repetitions(20)->Iterations(50);

static void BM_PageScroll(benchmark::State& state) {
  bool cached = state.range(0) == 1;
  tui::AdapterModel m = Replayed();
  tui::Screen screen;
  tui::ScreenHost host;
  auto in = Inputs(120, 40);
  screen.View(m.timeline, in, host);
  in.scroll_only = true;
  // Needs the frame above, which fills in scroll.total. The start is 400 rows above the last
  // 40-row page.
  int base = screen.scroll.total - 40 - 400;
  int i = 0;
  for (auto _ : state) {
    // Cached: back and forth over two pages; a miss: always a new page.
    int page = cached ? (i++ % 2) : (i++ % 200);
    // A step of 39 rows keeps one row of the previous 40-row page in view. The uncached case
    // reaches 199 * 39 = 7,761 rows above base before it starts again.
    screen.scroll.SetTop(base - page * 39, 40);
    // Pages come round again after 200 iterations, so without clearing the cache a later pass
    // could find them there.
    if (!cached) screen.cache.Clear();
    benchmark::DoNotOptimize(screen.View(m.timeline, in, host));
  }
}
BENCHMARK(BM_PageScroll)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

static void BM_ApplyStreamedDelta(benchmark::State& state) {
  tui::AdapterModel m;
  m.projection.session_id = st::SessionID("s1");
  Host host;
  st::ModelEvent me;
  me.data.text = "token ";
  st::EventEnvelope delta = Env("model_text_delta", Json(me), 0, 1, 1);
  delta.durability = st::kEventDurabilityTransient;
  for (auto _ : state) {
    tui::ApplyEvent(m, host, delta);
    // Relies on the delta having left at least one block in the timeline, which starts empty.
    auto& b = m.timeline.blocks.back();
    b.revealed = static_cast<int64_t>(b.content.size());
    // Bounds the block at about 1 MiB however many iterations the library chooses. At six bytes a
    // delta that is about 174,763 deltas between clears.
    if (b.content.size() > (1 << 20)) b.content.clear();
  }
}
BENCHMARK(BM_ApplyStreamedDelta)->Unit(benchmark::kMicrosecond);

namespace {

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two fields of statm are the total and resident sizes in pages, hence the
  // multiplication by the page size. If the file can't be read, the result is 0.
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes a block's drawing keeps: its rows and its Markdown output and input.
size_t CacheBytes(const tui::TimelineBlock& b) {
  // Capacity and not size, because the memory held is what is being measured.
  return b.rendered.capacity() + b.render.rows.capacity() +
         b.render.ends.capacity() * sizeof(uint32_t);
}

size_t TextBytes(const tui::TimelineBlock& b) {
  size_t n = b.content.size() + b.title.size();
  if (b.tool_call) n += b.tool_call->arguments.size();
  if (b.tool_res) {
    for (const auto& c : b.tool_res->content)
      if (c.text) n += c.text->text.size();
  }
  return n;
}

}  // namespace

// 10,000 blocks of about 16 MiB of text, replayed and drawn once: the process's resident growth
// and the render caches against the transcript's text.
static void BM_TranscriptMemory(benchmark::State& state) {
  // Built before the first reading of resident memory, so the event log itself is not part of the
  // growth.
  auto events = Session(16);
  for (auto _ : state) {
    int64_t before = ResidentBytes();
    tui::AdapterModel m;
    m.projection.session_id = st::SessionID("s1");
    Host host;
    for (const auto& e : events) tui::ApplyEvent(m, host, e);
    tui::Screen screen;
    tui::ScreenHost sh;
    benchmark::DoNotOptimize(screen.View(m.timeline, Inputs(120, 40), sh));
    // Read while the model and the screen are still alive, so their memory is counted.
    int64_t after = ResidentBytes();
    size_t text = 0, cache = 0;
    for (const auto& b : m.timeline.blocks) {
      text += TextBytes(b);
      cache += CacheBytes(b);
    }
    state.counters["blocks"] = static_cast<double>(m.timeline.Size());
    state.counters["text_mib"] = static_cast<double>(text) / (1 << 20);
    state.counters["rss_growth_mib"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["cache_to_text"] = static_cast<double>(cache) / static_cast<double>(text);
  }
}
// One iteration only: a second could reuse memory the first had freed but the process still held,
// and would then show less growth.
BENCHMARK(BM_TranscriptMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
