// A 20,000-delta answer from the fake OpenAI-compatible server on 127.0.0.1 through the
// OpenAI-compatible client (watchdog on): wall time per stream, the time from the server's
// last byte to the last ModelEvent (tail_us), and CPU per delta (the whole process, fake server
// included, and the consumer's thread alone). Argument 0 sends the answer as one burst, so the
// tail includes the client's backlog; argument 1 sends the final frames 200 ms after the deltas,
// so the tail is the cost of the last frame and the completion alone. BM_RawRead reads the same
// answer with the bare HTTP client and no parsing, as the floor under the client's own cost
// (argument 1: the paced answer).
//
// BM_CompatStreamPaced is the shape of real use: the fake, in a child process of its own, writes
// one delta per network write 200 µs apart, and cpu_ns_per_delta is the CPU of this process
// (every client thread, nothing of the server's) per delta, user_ns_per_delta its share in user
// space, and sleeps_per_delta counts how often this process blocked. It runs first, while this
// process has no thread yet, so the forked child starts clean. BM_SocketFloor reads the same paced
// answer with a bare poll and recv on a socket: the price of one wake-up per delta on this machine,
// which no client can go under.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "base/http_client.h"
#include "model/provider/compat/compat.h"
#include "testkit/fake_openai_chat.h"

namespace {

namespace standard = oru::foundation::standard;
using oru::base::Context;
using oru::testkit::ChatReply;
using oru::testkit::FakeOpenAIChat;

constexpr int kDeltas = 20000;
constexpr int kPacedDeltas = 2000;
constexpr auto kPace = std::chrono::microseconds(200);

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What this process has spent: CPU in all, CPU in user space (the rest is the kernel's: system
// calls, sleeping and waking), and voluntary context switches, each a sleep and a wake-up.
struct Spent {
  double cpu = 0;
  double user = 0;
  int64_t sleeps = 0;

  static Spent Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {CpuSeconds(CLOCK_PROCESS_CPUTIME_ID),
            double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6, ru.ru_nvcsw};
  }
  Spent& operator+=(const Spent& since) {
    const Spent now = Now();
    cpu += now.cpu - since.cpu;
    user += now.user - since.user;
    sleeps += now.sleeps - since.sleeps;
    return *this;
  }
  void Report(benchmark::State& state, double deltas) const {
    state.counters["cpu_ns_per_delta"] = cpu * 1e9 / deltas;
    state.counters["user_ns_per_delta"] = user * 1e9 / deltas;
    state.counters["sleeps_per_delta"] = double(sleeps) / deltas;
  }
};

std::unique_ptr<FakeOpenAIChat> StartFake(bool paced_tail = false) {
  auto fake = FakeOpenAIChat::Start();
  if (!fake) return nullptr;
  ChatReply reply;
  reply.Reasoning("Let me think about this. ");
  for (int i = 0; i < kDeltas; ++i) reply.Text(i % 10 == 9 ? "word.\n" : "word ");
  if (paced_tail) reply.Pause(std::chrono::milliseconds(200));
  reply.Finish("stop").Usage(1200, kDeltas).Done();
  (*fake)->Reply(std::move(reply));
  return std::move(*fake);
}

// The fake serving paced answers from a child process, for the life of this one.
class PacedFake {
 public:
  static PacedFake* Get() {
    static PacedFake* fake = Start();
    return fake;
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  static PacedFake* Start() {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      close(fds[0]);
      auto fake = FakeOpenAIChat::Start();
      if (!fake) _exit(1);
      ChatReply reply;
      reply.Reasoning("Let me think about this. ");
      for (int i = 0; i < kPacedDeltas; ++i) {
        reply.Pause(kPace).Text(i % 10 == 9 ? "word.\n" : "word ");
      }
      reply.Finish("stop").Usage(1200, kPacedDeltas).Done();
      (*fake)->Reply(std::move(reply));
      const uint16_t port = (*fake)->Server().Port();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      pause();  // until the parent is gone
      _exit(0);
    }
    close(fds[1]);
    uint16_t port = 0;
    const bool ok = read(fds[0], &port, sizeof port) == sizeof port;
    close(fds[0]);
    if (!ok) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return nullptr;
    }
    auto* f = new PacedFake;
    f->port_ = port;
    return f;
  }
  uint16_t port_ = 0;
};

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("bench");
  r.model.ref = {standard::ProviderID("local"), standard::ModelID("fake")};
  standard::Message user;
  user.role = standard::kRoleUser;
  user.content = {standard::NewTextContent("write a long answer")};
  r.messages = {user};
  return r;
}

// One streamed answer read to its end.
struct Consumed {
  int64_t deltas = 0;
  bool complete = false;
  std::chrono::steady_clock::time_point last_event;
};

oru::base::Result<Consumed> Consume(oru::model::provider::compat::CompatClient& client,
                                    const standard::ModelRequest& request) {
  auto stream = client.Stream(Context::Background(), "", request);
  if (!stream) return stream.error();
  Consumed c;
  (*stream)->Events([&](const standard::ModelEvent& e, const std::optional<oru::base::Error>& err) {
    if (err) return false;
    if (e.type == standard::kModelEventTextDelta) ++c.deltas;
    c.complete = e.type == standard::kModelEventComplete;
    c.last_event = std::chrono::steady_clock::now();
    return true;
  });
  (void)(*stream)->Close();
  return c;
}

void BM_CompatStreamPaced(benchmark::State& state) {
  PacedFake* fake = PacedFake::Get();
  if (fake == nullptr) {
    state.SkipWithError("fake server did not start");
    return;
  }
  auto client = oru::model::provider::compat::NewCompatClient(fake->BaseURL(), "sk-bench", "", {},
                                                              nullptr, std::chrono::seconds(120));
  const auto request = Request();
  Spent spent;
  int64_t deltas = 0;
  for (auto _ : state) {
    const Spent start = Spent::Now();
    auto c = Consume(*client, request);
    spent += start;
    if (!c || !c->complete || c->deltas != kPacedDeltas) {
      state.SkipWithError(c ? "stream did not complete" : c.error().Message().c_str());
      return;
    }
    deltas += c->deltas;
  }
  spent.Report(state, double(deltas));
  state.SetItemsProcessed(deltas);
}
// First: the fake's child process must be forked before anything here starts a thread.
BENCHMARK(BM_CompatStreamPaced)->Unit(benchmark::kMillisecond)->UseRealTime();

// The paced answer over a bare socket: one poll and one recv per wake-up, nothing parsed.
void BM_SocketFloor(benchmark::State& state) {
  PacedFake* fake = PacedFake::Get();
  if (fake == nullptr) {
    state.SkipWithError("fake server did not start");
    return;
  }
  const std::string body = R"({"model":"fake","messages":[{"role":"user","content":"hi"}],)"
                           R"("stream":true})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int port = std::stoi(fake->BaseURL().substr(fake->BaseURL().rfind(':') + 1));
  Spent spent;
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      close(fd);
      state.SkipWithError("cannot reach the fake");
      return;
    }
    const Spent start = Spent::Now();
    char buf[16384];
    std::string tail;
    while (tail.find("[DONE]") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      tail.assign(tail.size() > 16 ? tail.substr(tail.size() - 16) : tail);
      tail.append(buf, size_t(n));
    }
    spent += start;
    close(fd);
  }
  spent.Report(state, double(state.iterations()) * kPacedDeltas);
}
BENCHMARK(BM_SocketFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompatStream(benchmark::State& state) {
  auto fake = StartFake(state.range(0) == 1);
  if (!fake) {
    state.SkipWithError("fake server did not start");
    return;
  }
  auto client = oru::model::provider::compat::NewCompatClient(fake->BaseURL(), "sk-bench", "", {},
                                                              nullptr, std::chrono::seconds(120));
  const auto request = Request();
  double tail_us = 0, process_cpu = 0, consumer_cpu = 0;
  int64_t deltas = 0;
  for (auto _ : state) {
    const double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto c = Consume(*client, request);
    consumer_cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    process_cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
    if (!c || !c->complete || c->deltas != kDeltas) {
      state.SkipWithError(c ? "stream did not complete" : c.error().Message().c_str());
      return;
    }
    deltas += c->deltas;
    auto last_byte = fake->LastByteSent();
    if (last_byte) {
      tail_us += std::chrono::duration<double, std::micro>(c->last_event - *last_byte).count();
    }
  }
  const double iters = double(state.iterations());
  state.counters["tail_us"] = tail_us / iters;
  state.counters["cpu_ns_per_delta"] = process_cpu * 1e9 / double(deltas);
  state.counters["consumer_cpu_ns_per_delta"] = consumer_cpu * 1e9 / double(deltas);
  state.SetItemsProcessed(deltas);
}
BENCHMARK(BM_CompatStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRead(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  std::unique_ptr<FakeOpenAIChat> burst;
  std::string base;
  if (paced) {
    if (PacedFake* f = PacedFake::Get()) base = f->BaseURL();
  } else if ((burst = StartFake())) {
    base = burst->BaseURL();
  }
  if (base.empty()) {
    state.SkipWithError("fake server did not start");
    return;
  }
  const int per_stream = paced ? kPacedDeltas : kDeltas;
  oru::base::HttpClient http;
  oru::base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"model":"fake","messages":[{"role":"user","content":"hi"}],"stream":true})";
  Spent spent;
  size_t bytes = 0;
  for (auto _ : state) {
    const Spent start = Spent::Now();
    oru::base::HttpStreamCallbacks cbs;
    cbs.on_chunk = [&](std::string_view c) -> oru::base::Result<void> {
      bytes += c.size();
      return oru::base::Ok();
    };
    auto r = http.Stream(Context::Background(), req, cbs);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "unexpected status" : r.error().Message().c_str());
      return;
    }
    spent += start;
  }
  spent.Report(state, double(state.iterations()) * per_stream);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_RawRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
