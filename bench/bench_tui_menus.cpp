// The terminal UI's menus: a filter keystroke in the slash menu (43 commands, 50 templates) to
// the rebuilt popup, and a frame of the model picker over 1,000 models.
#include <benchmark/benchmark.h>

#include "ui/tui/model.h"

namespace {

namespace tui = oru::ui::tui;
namespace tu = oru::platform::termui;
namespace st = oru::foundation::standard;

std::unique_ptr<tui::UIModel> Model() {
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_bench");
  auto m = tui::NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, p);
  m->width = 200;
  m->height = 60;
  return m;
}

tu::KeyMsg Key(char32_t code, std::string text = "") {
  tu::KeyMsg k;
  k.key.code = code;
  k.key.text = std::move(text);
  return k;
}

void BM_SlashFilterKeystroke(benchmark::State& state) {
  auto m = Model();
  for (int i = 0; i < 50; ++i) {
    m->config.prompt_templates.push_back({"template-" + std::to_string(i), "A prompt template"});
  }
  (void)m->Update(Key('/', "/"));
  (void)m->Update(Key('s', "s"));
  const auto type = Key('e', "e");
  const auto back = Key(tu::kKeyBackspace);
  bool typing = true;
  for (auto _ : state) {
    (void)m->Update(typing ? type : back);
    typing = !typing;
    benchmark::DoNotOptimize(m->RenderInlineMenu(196));
  }
}
BENCHMARK(BM_SlashFilterKeystroke)->Unit(benchmark::kMicrosecond);

void BM_ModelPickerFrame(benchmark::State& state) {
  auto m = Model();
  m->config.providers.push_back({.id = "p", .name = "P", .configured = true});
  for (int i = 0; i < 1000; ++i) {
    st::Model model;
    model.ref = {st::ProviderID("p"), st::ModelID("model-" + std::to_string(i))};
    model.description = "A model with a description that runs over a couple of lines of detail.";
    m->config.models.push_back(std::move(model));
  }
  m->OpenModelMenu();
  const auto down = Key(tu::kKeyDown);
  for (auto _ : state) {
    (void)m->Update(down);
    benchmark::DoNotOptimize(m->RenderInlineMenu(196));
  }
}
BENCHMARK(BM_ModelPickerFrame)->Unit(benchmark::kMicrosecond);

void BM_MenuBorderTick(benchmark::State& state) {
  auto m = Model();
  m->OpenSettingsMenu();
  for (auto _ : state) {
    m->popup_border_phase = (m->popup_border_phase + 3) % 360;
    benchmark::DoNotOptimize(m->RenderInlineMenu(196));
  }
}
BENCHMARK(BM_MenuBorderTick)->Unit(benchmark::kMicrosecond);

}  // namespace
