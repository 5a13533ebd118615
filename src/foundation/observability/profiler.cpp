#include "foundation/observability/profiler.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/url.h"
#include "foundation/log/symbolize.h"
#include "foundation/observability/internal/env.h"

// The heap profiler lives in tcmalloc; these resolve only when the program is linked with it.
extern "C" {
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
int IsHeapProfilerRunning() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace oru::foundation::observability {

namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:6060";

using base::ascii::TrimSpace;

bool HeapProfilerAvailable() {
  return HeapProfilerStart != nullptr && HeapProfilerStop != nullptr &&
         IsHeapProfilerRunning != nullptr && GetHeapProfile != nullptr;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Resolved {
  std::string ip;  // empty when the address names no host
  uint16_t port = 0;
  bool v6 = false;
};

// host:port as a TCP address; a host name is looked up and its first address taken.
base::Result<Resolved> ResolveTCP(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split) return split.error();
  const std::string& host = split->host;
  const std::string& port = split->port;
  Resolved r;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || end == nullptr || *end != 0 || p < 0 || p > 65535) {
    return base::Errorf("address {}: invalid port", address);
  }
  r.port = static_cast<uint16_t>(p);
  if (host.empty()) return r;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    r.ip = host;
    return r;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    r.ip = host;
    r.v6 = true;
    return r;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Errorf("lookup {}: {}", host, rc != 0 ? gai_strerror(rc) : "no address");
  }
  // Prefer an IPv4 answer, as dual-stack resolvers list both.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (pick->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr, buf,
                sizeof buf);
    r.v6 = true;
  }
  ::freeaddrinfo(res);
  r.ip = buf;
  return r;
}

bool IsLoopback(const Resolved& r) {
  if (r.ip.empty()) return false;
  if (r.v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, r.ip.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // An IPv4 loopback address written in IPv6 form.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, r.ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Named profiles served under /debug/pprof/<name>.
void ServeNamed(const std::string& name, base::HttpResponseWriter& w) {
  if (name == "heap") {
    if (!HeapProfilerAvailable() || !IsHeapProfilerRunning()) {
      w.Reply(501, "text/plain; charset=utf-8",
              "heap profiles need the program to run on tcmalloc with the heap profiler\n");
      return;
    }
    char* profile = GetHeapProfile();
    std::string body = profile ? profile : "";
    std::free(profile);
    w.Headers().Set("Content-Disposition", "attachment; filename=\"heap\"");
    w.Reply(200, "application/octet-stream", body);
    return;
  }
  if (name == "threads") {
    std::string out;
    std::vector<std::pair<int, std::string>> threads;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string tid = e.path().filename().string();
      std::string comm(TrimSpace(ReadFile(e.path().string() + "/comm")));
      std::string stat = ReadFile(e.path().string() + "/stat");
      // The state follows the parenthesised command name.
      size_t close = stat.rfind(')');
      std::string state = close != std::string::npos && close + 2 < stat.size()
                              ? std::string(1, stat[close + 2])
                              : "?";
      threads.emplace_back(std::atoi(tid.c_str()), fmt::format("{} {} {}", tid, state, comm));
    }
    std::sort(threads.begin(), threads.end());
    out += fmt::format("threads: {}\n", threads.size());
    for (const auto& [_, line] : threads) out += line + "\n";
    w.Reply(200, "text/plain; charset=utf-8", out);
    return;
  }
  w.Reply(404, "text/plain; charset=utf-8", "Unknown profile\n");
}

void ServeIndex(base::HttpResponseWriter& w) {
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfile Descriptions:<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: The command line of this process</li>\n"
      "<li><a href=\"heap\">heap</a>: Live allocations (when running on tcmalloc)</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU profile; seconds=N sets its length (30 by "
      "default)</li>\n"
      "<li><a href=\"symbol\">symbol</a>: Symbols of program addresses</li>\n"
      "<li><a href=\"threads\">threads</a>: The threads of this process and their states</li>\n"
      "</ul></body></html>\n";
  w.Reply(200, "text/html; charset=utf-8", body);
}

void ServeCmdline(base::HttpResponseWriter& w) {
  std::string raw = ReadFile("/proc/self/cmdline");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  w.Reply(200, "text/plain; charset=utf-8", raw);
}

// gperftools' CPU profiler, loaded when a profile is first asked for: linked in, it and
// libunwind would load on every run of the program.
struct CpuProfiler {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
};

const CpuProfiler& Cpu() {
  static const CpuProfiler lib = [] {
    CpuProfiler l;
    void* h = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    auto start = reinterpret_cast<decltype(l.start)>(::dlsym(h, "ProfilerStart"));
    auto stop = reinterpret_cast<decltype(l.stop)>(::dlsym(h, "ProfilerStop"));
    if (start != nullptr && stop != nullptr) l = {start, stop};
    return l;
  }();
  return lib;
}

std::mutex& CpuProfileMu() {
  static std::mutex mu;
  return mu;
}

void ServeCpuProfile(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
  int seconds = 30;
  if (auto s = req.Query("seconds")) {
    char* end = nullptr;
    long v = std::strtol(s->c_str(), &end, 10);
    if (end != nullptr && *end == 0 && v > 0) seconds = static_cast<int>(v);
  }
  const CpuProfiler& cpu = Cpu();
  if (cpu.start == nullptr) {
    w.Reply(500, "text/plain; charset=utf-8",
            "Could not enable CPU profiling: cannot load libprofiler.so.0\n");
    return;
  }
  std::unique_lock lk(CpuProfileMu(), std::try_to_lock);
  if (!lk.owns_lock()) {
    w.Reply(500, "text/plain; charset=utf-8",
            "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  std::string path = TempDir() + "/oru-cpu-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    w.Reply(500, "text/plain; charset=utf-8",
            "Could not enable CPU profiling: no temporary file\n");
    return;
  }
  ::close(fd);
  if (cpu.start(path.c_str()) == 0) {
    ::unlink(path.c_str());
    w.Reply(500, "text/plain; charset=utf-8",
            "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  bool gone = req.ctx.WaitFor(std::chrono::seconds(seconds));
  cpu.stop();
  std::string body = ReadFile(path);
  ::unlink(path.c_str());
  if (gone) return;  // the client left or the server is shutting down
  w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Reply(200, "application/octet-stream", body);
}

void ServeSymbol(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
  std::string out = "num_symbols: 1\n";
  std::string input = req.method == "POST" ? req.body : req.raw_query;
  std::string_view rest(input);
  while (!rest.empty()) {
    size_t plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    char* end = nullptr;
    uintptr_t addr = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || end == nullptr || *end != 0) continue;
    auto sym = log::Symbolize(addr);
    if (!sym) continue;
    out += fmt::format("{:#x} {}\n", addr, sym->name);
  }
  w.Reply(200, "text/plain; charset=utf-8", out);
}

}  // namespace

struct Profiler::State {
  std::unique_ptr<base::HttpServer> server;
  std::string addr;
  std::string heap_dir;  // the heap profiler's dump folder, when this profiler started it
  std::once_flag stop_once;
  base::Result<void> stop_result = base::Ok();
};

bool Enabled() {
  std::string s = base::ascii::Lower(internal::EnvValue("ORU_PROFILE"));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string AddrFromEnv() { return internal::EnvValue("ORU_PROFILE_ADDR"); }

base::Result<Profiler> StartFromEnv() {
  if (!Enabled()) return Profiler();
  return Start(AddrFromEnv());
}

base::Result<Profiler> Start(std::string_view address) {
  std::string addr(TrimSpace(address).empty() ? std::string(kDefaultAddr) : std::string(address));
  auto resolved = ResolveTCP(addr);
  if (!resolved) return base::Errorf("resolve profiling address: {}", resolved.error());
  if (!IsLoopback(*resolved)) {
    return base::Errorf("profiling address {} is not a loopback address", addr);
  }

  auto router = std::make_shared<base::HttpRouter>();
  // The patterns below are fixed and valid.
  auto route = [&](std::string_view pattern, base::HttpHandler h) {
    ORU_MUST(router->Handle("", pattern, std::move(h)));
  };
  route("/debug/pprof/",
        [](base::HttpServerRequest&, base::HttpResponseWriter& w) { ServeIndex(w); });
  route("/debug/pprof/cmdline",
        [](base::HttpServerRequest&, base::HttpResponseWriter& w) { ServeCmdline(w); });
  route("/debug/pprof/profile", ServeCpuProfile);
  route("/debug/pprof/symbol", ServeSymbol);
  route("/debug/pprof/trace", [](base::HttpServerRequest&, base::HttpResponseWriter& w) {
    w.Reply(501, "text/plain; charset=utf-8",
            "execution traces are not available in this program; use /debug/pprof/profile\n");
  });
  route("/debug/pprof/{name}", [](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    ServeNamed(req.Param("name"), w);
  });

  base::HttpServerOptions opts;
  opts.address = resolved->ip;
  opts.port = resolved->port;
  opts.read_timeout = std::chrono::seconds(5);
  auto server = base::HttpServer::Start(
      opts, [router](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
        router->Serve(req, w);
      });
  if (!server) return base::Errorf("listen for profiling: {}", server.error());

  auto state = std::make_shared<Profiler::State>();
  state->server = std::move(*server);
  state->addr = state->server->Address();
  // Live allocations are recorded only while the endpoint runs, as their cost is high.
  if (HeapProfilerAvailable() && !IsHeapProfilerRunning()) {
    std::string dir = TempDir() + "/oru-heap-XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) {
      HeapProfilerStart((dir + "/heap").c_str());
      state->heap_dir = dir;
    }
  }
  return Profiler(std::move(state));
}

std::string Profiler::Addr() const { return state_ ? state_->addr : ""; }

base::Result<void> Profiler::Stop(const base::Context& ctx) const {
  if (!state_) return base::Ok();
  std::call_once(state_->stop_once, [&] {
    if (!state_->heap_dir.empty()) {
      HeapProfilerStop();
      std::error_code ec;
      std::filesystem::remove_all(state_->heap_dir, ec);
    }
    base::Duration drain = std::chrono::seconds(5);
    if (auto deadline = ctx.Deadline()) {
      drain = std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(
                                                   *deadline - std::chrono::steady_clock::now()));
    }
    if (ctx.Done()) drain = base::Duration::zero();
    state_->stop_result = state_->server->Shutdown(drain);
  });
  return state_->stop_result;
}

}  // namespace oru::foundation::observability
