// A foreground command through the process manager, from Start until its end is recorded.
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "platform/process/manager.h"

extern char** environ;

namespace {

using namespace oru;
namespace pp = platform::process;
namespace standard = foundation::standard;

class EndRecorder : public pp::Recorder {
 public:
  base::Result<void> RecordProcessState(const base::Context&,
                                        const standard::ProcessState& s) override {
    if (!standard::Live(s.status)) {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    }
    return base::Ok();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

void Run(benchmark::State& state, std::string shell) {
  auto spawner = pp::NewUnconfinedSpawner();
  EndRecorder recorder;
  pp::Manager m(base::Context::Background(), spawner.get(), &recorder, {});
  pp::StartRequest req;
  req.session_id = standard::SessionID("ses_bench");
  req.command = "/bin/true";
  req.foreground = true;
  req.shell = shell;
  int n = 0;
  for (auto _ : state) {
    auto r = m.Start(base::Context::Background(), req);
    if (r.error) state.SkipWithError(r.error->Message().c_str());
    recorder.WaitFor(++n);
  }
}

void BM_ForegroundTrueThroughShell(benchmark::State& state) { Run(state, ""); }
// The program itself as the shell: no /bin/sh in between.
void BM_ForegroundTrueDirect(benchmark::State& state) { Run(state, "/bin/true"); }

// The floor on this machine: posix_spawn and waitpid, nothing else.
void BM_BarePosixSpawn(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForegroundTrueThroughShell)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForegroundTrueDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
