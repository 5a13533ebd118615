// The terminal UI controller's share of a frame: one key or one streamed delta through the
// update switch, the view and the frame encoder, with a long transcript on a 200×60 screen.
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

}  // namespace
