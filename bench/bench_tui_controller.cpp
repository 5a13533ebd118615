// The terminal UI controller's share of a frame: one key, one streamed delta or one tool-approval
// request through the update switch, the view and the frame encoder, with a long transcript on
// a 200×60 screen.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/termui/view.h"
#include "ui/tui/model.h"

namespace {

namespace tui = oru::ui::tui;
namespace tu = oru::platform::termui;
namespace st = oru::foundation::standard;

std::unique_ptr<tui::UIModel> Model(int blocks) {
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_bench");
  p.model.emplace();
  p.model->ref = {st::ProviderID("fake"), st::ModelID("m")};
  auto m = tui::NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, p);
  m->width = 200;
  m->height = 60;
  for (int i = 0; i < blocks; ++i) {
    tui::TimelineBlock b;
    b.type = i % 2 ? "assistant" : "user";
    b.id = "b" + std::to_string(i);
    b.content = "Block " + std::to_string(i) +
                ": some text that wraps over the width of the "
                "terminal a little, with a second sentence to make it longer than one row.";
    m->timeline.AppendBlock(b);
  }
  m->timeline.SettleAll();  // as a loaded session is
  return m;
}

void BM_KeyToFrame(benchmark::State& state) {
  auto m = Model(static_cast<int>(state.range(0)));
  tu::FrameEncoder enc(200, 60);
  enc.Encode(m->View());
  tu::KeyMsg key;
  key.key.code = 'a';
  key.key.text = "a";
  tu::KeyMsg back;
  back.key.code = tu::kKeyBackspace;
  bool type = true;
  for (auto _ : state) {
    (void)m->Update(type ? key : back);
    type = !type;
    benchmark::DoNotOptimize(enc.Encode(m->View()));
  }
}
BENCHMARK(BM_KeyToFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_StreamDeltaToFrame(benchmark::State& state) {
  auto m = Model(static_cast<int>(state.range(0)));
  tu::FrameEncoder enc(200, 60);
  st::EventEnvelope started;
  started.session_id = st::SessionID("ses_bench");
  started.type = st::EventType("turn_started");
  started.durability = st::kEventDurabilityDurable;
  started.seq = 1;
  (void)m->Update(tui::SessionEventMsg{started.session_id, started, false});
  st::EventEnvelope delta;
  delta.session_id = started.session_id;
  delta.type = st::EventType("model_text_delta");
  delta.durability = st::kEventDurabilityTransient;
  delta.payload = oru::base::RawJson::FromJson(
      nlohmann::json{{"type", "text_delta"}, {"data", {{"text", "streamed words "}}}});
  for (auto _ : state) {
    (void)m->Update(tui::SessionEventMsg{delta.session_id, delta, false});
    m->FlushReveal();
    benchmark::DoNotOptimize(enc.Encode(m->View()));
  }
}
BENCHMARK(BM_StreamDeltaToFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A request whose call carries 64 KiB of arguments opens the dialog: its frame draws the
// wrapped call and arguments in full.
void BM_ApprovalDialog64KiB(benchmark::State& state) {
  auto m = Model(static_cast<int>(state.range(0)));
  tu::FrameEncoder enc(200, 60);
  enc.Encode(m->View());
  std::string content;
  for (int line = 0; content.size() < 64 * 1024; ++line) {
    content += "line " + std::to_string(line) + " of the file the model wants written\n";
  }
  st::ApprovalRequest req;
  req.session_id = st::SessionID("ses_bench");
  req.execution_id = st::ToolExecutionID("ex_1");
  req.tool_call_id = "call_1";
  req.tool_name = "Write";
  req.action = "execute_tool";
  req.risk = st::RiskLevel("medium");
  req.arguments = oru::base::RawJson::FromJson(
      nlohmann::json{{"file_path", "notes.txt"}, {"content", content}});
  // Two requests in turn, so each one replaces the other's dialog.
  std::vector<oru::base::RawJson> payloads;
  for (auto id : {"approval-ex_1", "approval-ex_2"}) {
    req.id = st::ApprovalID(id);
    payloads.push_back(oru::base::RawJson::FromJson(nlohmann::json(req)));
  }
  st::EventEnvelope ev;
  ev.session_id = req.session_id;
  ev.type = st::EventType("approval_requested");
  ev.durability = st::kEventDurabilityDurable;
  uint64_t seq = 0;
  for (auto _ : state) {
    ev.seq = ++seq;
    ev.payload = payloads[seq % 2];
    (void)m->Update(tui::SessionEventMsg{ev.session_id, ev, false});
    benchmark::DoNotOptimize(enc.Encode(m->View()));
  }
  state.counters["arguments_kib"] = static_cast<double>(req.arguments.Bytes().size()) / 1024;
}
BENCHMARK(BM_ApprovalDialog64KiB)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
