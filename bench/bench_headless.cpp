// `oru --run` of a one-cycle prompt against the fake OpenAI-compatible server: exec of the
// built program until it exited, on an existing data folder and on a fresh one.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"

namespace {

using namespace oru;
namespace fs = std::filesystem;

struct Home {
  testkit::TempDir root{"oru-bench-"};

  Home(const std::string& base_url) {
    for (auto d : {"home", "data", "work", "tmp"}) fs::create_directories(root.Path() / d);
    std::ofstream(root.Path() / "data" / "config.yaml")
        << "default_model: {provider_id: fake, model_id: fake-chat}\n"
           "providers:\n  fake:\n    protocol: openai-chat-completions\n    base_url: "
        << base_url
        << "\n    credential: {source: env, key: ORU_FAKE_KEY}\n    models:\n      fake-chat: "
           "{context_window: 32000, capabilities: {tools: true, streaming: true}}\n";
  }
  base::ProcessSpec Spec() const {
    base::ProcessSpec spec;
    spec.argv = {ORU_BIN, "--run", "Say hello"};
    spec.dir = (root.Path() / "work").string();
    spec.env = {{"PATH", "/usr/bin:/bin"},
                {"HOME", (root.Path() / "home").string()},
                {"ORU_HOME", (root.Path() / "data").string()},
                {"TMPDIR", (root.Path() / "tmp").string()},
                {"ORU_FAKE_KEY", "test-key"},
                {"ORU_NO_UPDATE_CHECK", "1"}};
    return spec;
  }
};

std::unique_ptr<testkit::FakeOpenAIChat> StartFake(benchmark::State& state) {
  auto fake = testkit::FakeOpenAIChat::Start();
  if (!fake) {
    state.SkipWithError(fake.error().Message().c_str());
    return nullptr;
  }
  (*fake)->Reply(testkit::ChatReply().Text("Hello.").Finish("stop").Usage(10, 2).Done());
  return std::move(*fake);
}

// Times the run from exec to exit; `first_request` gets the time from exec until the fake had
// answered the model request (its answer is one short stream, sent as the request arrives).
bool RunOnce(benchmark::State& state, const Home& home, bool timed = true,
             const testkit::FakeOpenAIChat* fake = nullptr,
             std::vector<double>* first_request = nullptr) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::RunProcess(base::Context::Background(), home.Spec());
  if (r && fake != nullptr && first_request != nullptr) {
    if (auto sent = fake->LastByteSent(); sent && *sent > start) {
      first_request->push_back(std::chrono::duration<double, std::milli>(*sent - start).count());
    }
  }
  if (r && timed) {
    state.SetIterationTime(std::chrono::duration<double>(r->elapsed).count());
  }
  if (!r || r->exit_code != 0) {
    state.SkipWithError(
        r ? ("oru exited with " + std::to_string(r->exit_code) + ": " + r->err).c_str()
          : r.error().Message().c_str());
    return false;
  }
  return true;
}

void Median(benchmark::State& state, const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[name] = v[v.size() / 2];
}

void PeakRSS(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RunOneCycle(benchmark::State& state) {
  auto fake = StartFake(state);
  if (!fake) return;
  Home home(fake->BaseURL());
  if (!RunOnce(state, home, false)) return;  // the data folder exists from here on
  std::vector<double> first;
  for (auto _ : state) {
    if (!RunOnce(state, home, true, fake.get(), &first)) return;
  }
  Median(state, "first_request_ms", std::move(first));
  PeakRSS(state);
}
BENCHMARK(BM_RunOneCycle)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RunOneCycleFreshHome(benchmark::State& state) {
  auto fake = StartFake(state);
  if (!fake) return;
  std::vector<double> first;
  for (auto _ : state) {
    Home home(fake->BaseURL());
    if (!RunOnce(state, home, true, fake.get(), &first)) return;
  }
  Median(state, "first_request_ms", std::move(first));
  PeakRSS(state);
}
BENCHMARK(BM_RunOneCycleFreshHome)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
