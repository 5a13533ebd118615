// The built program's start: `oru --version` from exec to exit beside `/bin/echo` timed in the
// same run. Its headless modes against the fake OpenAI-compatible server: `oru --run` of a
// one-cycle prompt (exec until exit, on an existing data folder and on a fresh one) and of a
// turn of twenty shell tool calls, and `oru --rpc` driven by a scripted client over its pipes:
// start to the first get_state answer, the harness's own time per model cycle, the CPU spent per
// streamed delta, and a turn of twenty shell tool calls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "cycle_overhead.h"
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
  base::Environment Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root.Path() / "home").string()},
            {"ORU_HOME", (root.Path() / "data").string()},
            {"TMPDIR", (root.Path() / "tmp").string()},
            {"ORU_FAKE_KEY", "test-key"},
            {"ORU_NO_UPDATE_CHECK", "1"}};
  }
  std::string Work() const { return (root.Path() / "work").string(); }
  base::ProcessSpec Spec() const {
    base::ProcessSpec spec;
    spec.argv = {ORU_BIN, "--run", "Say hello"};
    spec.dir = Work();
    spec.env = Env();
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

// One program from exec to exit, its output dropped, with its own peak memory (wait4).
struct Exited {
  double ms = 0;
  double peak_rss_mib = 0;
  int status = -1;
};

std::optional<Exited> SpawnAndWait(const std::vector<std::string>& argv,
                                   const base::Environment& env = {}, const std::string& dir = "") {
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                         env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  Exited e;
  rusage usage{};
  if (::wait4(pid, &e.status, 0, &usage) != pid) return std::nullopt;
  e.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  e.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return e;
}

bool ExitedZero(benchmark::State& state, const std::optional<Exited>& e, const char* what) {
  if (e && WIFEXITED(e->status) && WEXITSTATUS(e->status) == 0) return true;
  state.SkipWithError((std::string(what) + " did not exit with 0").c_str());
  return false;
}

// `oru --version` and `/bin/echo` in turns; the iteration time is oru's, the counters give both
// medians and their ratio.
void BM_VersionAgainstEcho(benchmark::State& state) {
  std::vector<double> oru_ms, echo_ms;
  for (auto _ : state) {
    auto echo = SpawnAndWait({"/bin/echo", "oru"});
    auto oru = SpawnAndWait({ORU_BIN, "--version"});
    if (!ExitedZero(state, echo, "/bin/echo") || !ExitedZero(state, oru, "oru --version")) return;
    echo_ms.push_back(echo->ms);
    oru_ms.push_back(oru->ms);
    state.SetIterationTime(oru->ms / 1000.0);
  }
  const double oru_median = bench::Quantile(oru_ms, 0.5);
  const double echo_median = bench::Quantile(echo_ms, 0.5);
  state.counters["oru_ms_median"] = oru_median;
  state.counters["echo_ms_median"] = echo_median;
  state.counters["ratio_to_echo"] = oru_median / echo_median;
}
BENCHMARK(BM_VersionAgainstEcho)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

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

using Clock = std::chrono::steady_clock;

// `oru --rpc` as a client sees it: lines written to its standard input, lines read from its
// standard output as they arrive.
class RpcOru {
 public:
  static std::unique_ptr<RpcOru> Start(benchmark::State& state, const Home& home) {
    base::ChildSpec spec;
    spec.argv = {ORU_BIN, "--rpc"};
    spec.dir = home.Work();
    spec.env = home.Env();
    spec.pipe_stdin = true;
    std::unique_ptr<RpcOru> r(new RpcOru);
    r->started_ = Clock::now();
    auto child = base::StartChild(spec);
    if (!child) {
      state.SkipWithError(child.error().Message().c_str());
      return nullptr;
    }
    r->child_ = std::move(*child);
    return r;
  }
  ~RpcOru() {
    ::close(child_->TakeStdin());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (!child_->Wait(ctx)) child_->SignalGroup(SIGKILL);
  }

  Clock::time_point Started() const { return started_; }
  // A number field of /proc/<pid>/status, in its own unit.
  double Status(std::string_view key) const {
    std::ifstream f("/proc/" + std::to_string(Pid()) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with(key)) return std::stod(line.substr(key.size()));
    }
    return 0;
  }
  int Pid() const { return child_->Pid(); }

  bool Send(std::string_view line) {
    std::string l(line);
    l += '\n';
    for (size_t done = 0; done < l.size();) {
      ssize_t n = ::write(child_->StdinFd(), l.data() + done, l.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads lines until one holds needle; that line and when it was read, or nothing when the
  // output ended or 30 s passed.
  std::optional<std::pair<std::string, Clock::time_point>> Await(std::string_view needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return std::pair{line, read_at_};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = child_->StdoutFd(), .events = POLLIN};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(child_->StdoutFd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      read_at_ = Clock::now();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a prompt and waits for its run to settle; the agent_end line's arrival.
  std::optional<Clock::time_point> Prompt(benchmark::State& state, std::string_view text) {
    if (!Send(R"({"id":"p","type":"prompt","message":")" + std::string(text) + R"("})")) {
      state.SkipWithError("oru --rpc took no input");
      return std::nullopt;
    }
    auto answer = Await(R"("id":"p")");
    if (!answer || answer->first.find(R"("success":true)") == std::string::npos) {
      state.SkipWithError(("prompt refused: " + (answer ? answer->first : "no answer")).c_str());
      return std::nullopt;
    }
    auto end = Await(R"({"type":"agent_end")");
    if (!end || !Await(R"({"type":"agent_settled"})")) {
      state.SkipWithError("no agent_end");
      return std::nullopt;
    }
    return end->second;
  }

  // CPU time of the whole process so far, all threads.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Peak resident memory so far, in MiB.
  double PeakRssMiB() const { return Status("VmHWM:") / 1024.0; }
  // Context switches of the process so far, its threads' own included.
  double Switches() const {
    double n = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(Pid()) + "/task")) {
      std::ifstream f(task.path() / "status");
      for (std::string line; std::getline(f, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) n += std::stod(line.substr(24));
        if (line.starts_with("nonvoluntary_ctxt_switches:")) n += std::stod(line.substr(27));
      }
    }
    return n;
  }

 private:
  RpcOru() = default;
  std::unique_ptr<base::Child> child_;
  Clock::time_point started_;
  Clock::time_point read_at_;
  std::string buf_;
};

std::unique_ptr<testkit::FakeOpenAIChat> StartRpcFake(benchmark::State& state) {
  auto fake = StartFake(state);
  if (fake) fake->RequireKey("test-key");
  return fake;
}

// The fake, a data folder and `oru --rpc` past a first turn; members end in reverse order.
struct WarmRpc {
  std::unique_ptr<testkit::FakeOpenAIChat> fake;
  std::unique_ptr<Home> home;
  std::unique_ptr<RpcOru> oru;

  bool Start(benchmark::State& state) {
    fake = StartRpcFake(state);
    if (!fake) return false;
    home = std::make_unique<Home>(fake->BaseURL());
    oru = RpcOru::Start(state, *home);
    return oru && oru->Prompt(state, "warm up");
  }
};

// From exec to the answer of the first get_state, on an existing data folder.
void BM_RpcFirstGetState(benchmark::State& state) {
  auto fake = StartRpcFake(state);
  if (!fake) return;
  Home home(fake->BaseURL());
  if (!RunOnce(state, home, false)) return;
  for (auto _ : state) {
    auto oru = RpcOru::Start(state, home);
    if (!oru || !oru->Send(R"({"id":"s","type":"get_state"})")) return;
    auto answer = oru->Await(R"("id":"s")");
    if (!answer) {
      state.SkipWithError("no get_state answer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(answer->second - oru->Started()).count());
  }
}
BENCHMARK(BM_RpcFirstGetState)->Unit(benchmark::kMillisecond)->UseManualTime();

// The harness's share of a model cycle: from the fake's last byte of the answer to the
// agent_end line on oru's standard output.
void BM_RpcCycleOverhead(benchmark::State& state) {
  WarmRpc rpc;
  if (!rpc.Start(state)) return;
  std::vector<double> overhead;
  for (auto _ : state) {
    auto end = rpc.oru->Prompt(state, "Say hello");
    if (!end) return;
    auto last = rpc.fake->LastByteSent();
    if (!last) {
      state.SkipWithError("the fake sent nothing");
      return;
    }
    overhead.push_back(bench::Ms(*end - *last));
    state.SetIterationTime(std::chrono::duration<double>(*end - *last).count());
  }
  state.counters["overhead_median_ms"] = bench::Quantile(overhead, 0.5);
  state.counters["overhead_p99_ms"] = bench::Quantile(overhead, 0.99);
}
BENCHMARK(BM_RpcCycleOverhead)->Unit(benchmark::kMillisecond)->UseManualTime();

// CPU of the whole oru process per streamed delta, for a reply of 20,000 deltas: sent at once
// (0) or paced, a millisecond's pause after every 100 (1).
void BM_RpcDeltaStream(benchmark::State& state) {
  constexpr int kDeltas = 20000;
  WarmRpc rpc;
  if (!rpc.Start(state)) return;
  testkit::ChatReply reply;
  for (int i = 0; i < kDeltas; ++i) {
    reply.Text("w" + std::to_string(i % 10) + " ");
    if (state.range(0) == 1 && i % 100 == 99) reply.Pause(std::chrono::milliseconds(1));
  }
  reply.Finish("stop").Usage(10, kDeltas).Done();
  rpc.fake->Script({reply});
  double cpu = 0;
  double switches = 0;
  for (auto _ : state) {
    const double before = rpc.oru->CpuSeconds();
    const double switched = rpc.oru->Switches();
    if (!rpc.oru->Prompt(state, "Stream")) return;
    cpu += rpc.oru->CpuSeconds() - before;
    switches += rpc.oru->Switches() - switched;
  }
  const double deltas = static_cast<double>(state.iterations()) * kDeltas;
  state.counters["cpu_us_per_delta"] = cpu * 1e6 / deltas;
  // Thread hand-offs show as switches (threads that ended meanwhile are not counted).
  state.counters["switches_per_delta"] = switches / deltas;
  state.counters["peak_rss_mib"] = rpc.oru->PeakRssMiB();
}
BENCHMARK(BM_RpcDeltaStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A first answer that calls the shell twenty times (auto-approved commands), then a closing
// answer.
std::vector<testkit::ChatReply> TwentyToolCalls() {
  constexpr int kCalls = 20;
  testkit::ChatReply calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.ToolCall(i, "call_" + std::to_string(i), "bash",
                   R"({"command":"echo call )" + std::to_string(i) + R"("})");
  }
  calls.Finish("tool_calls").Usage(10, 40).Done();
  return {calls, testkit::ChatReply().Text("All done.").Finish("stop").Usage(60, 3).Done()};
}

// `oru --run` of that turn, exec to exit on an existing data folder, with each run's peak memory.
void BM_RunTwentyToolCalls(benchmark::State& state) {
  auto fake = StartFake(state);
  if (!fake) return;
  Home home(fake->BaseURL());
  if (!RunOnce(state, home, false)) return;
  std::vector<double> wall, rss;
  for (auto _ : state) {
    fake->Script(TwentyToolCalls());
    auto run = SpawnAndWait({ORU_BIN, "--run", "Run them"}, home.Env(), home.Work());
    if (!ExitedZero(state, run, "oru --run")) return;
    wall.push_back(run->ms);
    rss.push_back(run->peak_rss_mib);
    state.SetIterationTime(run->ms / 1000.0);
  }
  state.counters["wall_ms_median"] = bench::Quantile(wall, 0.5);
  state.counters["peak_rss_mib_median"] = bench::Quantile(rss, 0.5);
  state.counters["peak_rss_mib_max"] = bench::Quantile(rss, 1.0);
}
BENCHMARK(BM_RunTwentyToolCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The same turn over `oru --rpc`: wall time from the prompt to agent_end, and oru's peak memory.
void BM_RpcTwentyToolCalls(benchmark::State& state) {
  WarmRpc rpc;
  if (!rpc.Start(state)) return;
  for (auto _ : state) {
    rpc.fake->Script(TwentyToolCalls());
    const auto start = Clock::now();
    auto end = rpc.oru->Prompt(state, "Run them");
    if (!end) return;
    state.SetIterationTime(std::chrono::duration<double>(*end - start).count());
  }
  state.counters["peak_rss_mib"] = rpc.oru->PeakRssMiB();
}
BENCHMARK(BM_RpcTwentyToolCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
