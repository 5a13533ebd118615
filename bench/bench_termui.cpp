// The terminal UI's hot paths: decoding a large bracketed paste, and drawing a whole screen.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "platform/termui/decoder.h"
#include "platform/termui/view.h"

namespace termui = oru::platform::termui;

// 10 MiB pasted, read as the input thread reads it: 64 KiB at a time.
static void BM_Paste10MiB(benchmark::State& state) {
  std::string body;
  body.reserve(10 << 20);
  while (body.size() < (10u << 20)) body += "fn main() { println!(\"h\xc3\xa9llo\"); }\n";
  body.resize(10 << 20);
  body.resize(body.rfind('\n') + 1);
  body.resize(10 << 20, 'x');
  std::string input = "\x1b[200~" + body + "\x1b[201~";
  for (auto _ : state) {
    termui::Decoder d;
    size_t got = 0;
    auto emit = [&](termui::Msg m) { got += std::any_cast<termui::PasteMsg>(m).text.size(); };
    for (size_t i = 0; i < input.size(); i += 65536) {
      d.Feed(std::string_view(input).substr(i, 65536), emit);
    }
    if (got != body.size()) state.SkipWithError("paste lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Paste10MiB)->Unit(benchmark::kMillisecond);

// Every row of a 200x60 screen changes each frame; rows carry colours and wide characters.
static void BM_FullRedraw200x60(benchmark::State& state) {
  std::string frames[2];
  for (int f = 0; f < 2; ++f) {
    for (int y = 0; y < 60; ++y) {
      std::string line =
          fmt::format("\x1b[38;5;{}m{:3} \x1b[1;48;2;20;30;{}m", (y + f) % 256, y, f * 40);
      while (line.size() < 150) line += "text \xe6\xbc\xa2 ";
      line += "\x1b[0m tail";
      line += std::string(120, static_cast<char>('a' + f));
      frames[f] += line + "\n";
    }
  }
  termui::FrameEncoder enc(200, 60);
  termui::View v;
  v.alt_screen = true;
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    v.content = frames[i++ % 2];
    bytes += enc.Encode(v).size();
  }
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullRedraw200x60)->Unit(benchmark::kMicrosecond);
