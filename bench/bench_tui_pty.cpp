// The built oru's terminal UI on a real pty read through libvterm: exec to the first frame on an
// existing data folder, and a typed key to the frame that shows it, idle.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "testkit/pty_terminal.h"
#include "testkit/temp_dir.h"

namespace {

using namespace oru;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReady = "What do you want to build?";

struct Home {
  testkit::TempDir root{"oru-bench-"};

  Home() {
    for (auto d : {"home", "data", "work", "tmp"}) fs::create_directories(root.Path() / d);
    // No request is made: the port only has to parse.
    std::ofstream(root.Path() / "data" / "config.yaml")
        << "default_model: {provider_id: fake, model_id: fake-chat}\n"
           "providers:\n  fake:\n    protocol: openai-chat-completions\n    base_url: "
           "http://127.0.0.1:9/v1\n    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "    models:\n      fake-chat: {context_window: 32000, capabilities: {tools: true, "
           "streaming: true}}\n";
  }
  std::vector<std::string> Env() const {
    return {"TERM=xterm-256color",
            "PATH=/usr/bin:/bin",
            "HOME=" + (root.Path() / "home").string(),
            "ORU_HOME=" + (root.Path() / "data").string(),
            "TMPDIR=" + (root.Path() / "tmp").string(),
            "ORU_FAKE_KEY=test-key",
            "ORU_NO_UPDATE_CHECK=1"};
  }
};

// Polls the screen far more often than the harness's own waits, so the figure is the program's.
bool Await(testkit::PtyTerminal& term, std::string_view text, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    bool found = false;
    term.WithScreen([&](testkit::VtermScreen& s) { found = s.Text().find(text) != std::string::npos; });
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// oru started on a pty in the home's work folder; null when it did not show its empty screen.
std::unique_ptr<testkit::PtyTerminal> Launch(const Home& home, int cols, int rows) {
  auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
  auto cwd = fs::current_path();
  fs::current_path(home.root.Path() / "work");
  auto started = term->Start({ORU_BIN}, home.Env());
  fs::current_path(cwd);
  if (!started || !Await(*term, kReady, std::chrono::seconds(10))) return nullptr;
  return term;
}

void Quit(testkit::PtyTerminal& term) {
  term.SendBytes("\x03");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  term.SendBytes("\x03");
  term.Wait(std::chrono::seconds(5));
}

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))];
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  Home home;
  if (auto warm = Launch(home, 120, 40)) {  // the data folder exists from here on
    Quit(*warm);
  } else {
    state.SkipWithError("oru did not start");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto term = Launch(home, 120, 40);
    auto elapsed = Clock::now() - start;
    if (!term) {
      state.SkipWithError("oru did not start");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    Quit(*term);
  }
}
BENCHMARK(BM_ExecToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Each key is a new letter of a growing word in the composer; its frame is the screen showing
// the word. A word starts with a prefix found nowhere else on the screen, typed untimed, and is
// erased (untimed) before it wraps.
void BM_KeyToFrameIdle(benchmark::State& state) {
  Home home;
  auto term = Launch(home, 120, 40);
  if (!term) {
    state.SkipWithError("oru did not start");
    return;
  }
  const std::string prefix = "zqxj";
  std::vector<double> ms;
  std::string word;
  size_t n = 0;
  for (auto _ : state) {
    if (word.empty() || word.size() >= 40) {
      state.PauseTiming();
      for (size_t i = 0; i < word.size(); ++i) term->SendBytes("\x7f");
      if (!word.empty()) Await(*term, kReady, std::chrono::seconds(2));
      word = prefix;
      term->SendBytes(word);
      Await(*term, word, std::chrono::seconds(2));
      state.ResumeTiming();
    }
    word += static_cast<char>('a' + (n++ * 7) % 26);
    auto start = Clock::now();
    term->SendBytes(word.substr(word.size() - 1));
    if (!Await(*term, word, std::chrono::seconds(2))) {
      state.SkipWithError("the key never showed");
      break;
    }
    auto elapsed = Clock::now() - start;
    ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  Percentiles(state, std::move(ms));
  Quit(*term);
}
BENCHMARK(BM_KeyToFrameIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace
