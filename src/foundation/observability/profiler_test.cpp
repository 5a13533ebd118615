#include "foundation/observability/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "foundation/observability/test_util.h"

namespace oru::foundation::observability {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProfilerTest : public testing::CleanEnv {
 protected:
  base::HttpResponse Get(const Profiler& p, const std::string& path, std::string method = "GET",
                         std::string body = "") {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://" + p.Addr() + path;
    req.body = std::move(body);
    auto resp = base::DefaultHttpClient().Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? *resp : base::HttpResponse{};
  }
  static void Stop(const Profiler& p) {
    auto r = p.Stop(base::Context::Background());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
};

TEST_F(ProfilerTest, SwitchIsOnForTheUsualWords) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, Case{" On ", true}, Case{"YES", true}, Case{"true", true},
                        Case{"0", false}, Case{"enabled", false}, Case{"", false}}) {
    Set("ORU_PROFILE", c.value);
    EXPECT_EQ(Enabled(), c.on) << c.value;
  }
  ::unsetenv("ORU_PROFILE");
  auto p = StartFromEnv();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(*p);
  EXPECT_EQ(p->Addr(), "");
  EXPECT_TRUE(p->Stop(base::Context::Background()).has_value());
}

TEST_F(ProfilerTest, DefaultAddress) {
  Set("ORU_PROFILE", "On");
  auto p = StartFromEnv();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Addr(), "127.0.0.1:6060");
  Stop(*p);
}

TEST_F(ProfilerTest, OnlyLoopbackAddresses) {
  struct Case {
    std::string addr;
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"0.0.0.0:6060", "profiling address 0.0.0.0:6060 is not a loopback address"},
      {":6060", "profiling address :6060 is not a loopback address"},
      {"[::]:0", "profiling address [::]:0 is not a loopback address"},
      {"127.0.0.1", "resolve profiling address: "},
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {" 127.0.0.2:0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Set("ORU_PROFILE", "1");
    Set("ORU_PROFILE_ADDR", c.addr);
    auto p = StartFromEnv();
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_THAT(p.error().Message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_THAT(p->Addr(), StartsWith("127.0.0."));
    EXPECT_THAT(p->Addr(), ::testing::Not(::testing::EndsWith(":0")));
    EXPECT_EQ(Get(*p, "/debug/pprof/").status, 200);
    Stop(*p);
  }
}

TEST_F(ProfilerTest, ListenFailureIsReported) {
  auto first = Start("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto second = Start(first->Addr());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), StartsWith("listen for profiling: "));
  Stop(*first);
}

TEST_F(ProfilerTest, Endpoints) {
  auto p = Start("127.0.0.1:0");
  ASSERT_TRUE(p.has_value());

  auto index = Get(*p, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("href=\"profile\""));

  auto cmdline = Get(*p, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_THAT(cmdline.body, HasSubstr("oru_foundation_observability_test"));

  auto threads = Get(*p, "/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, StartsWith("threads: "));

  // The test binary runs on tcmalloc, so live allocations are recorded while the endpoint runs.
  auto heap = Get(*p, "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_THAT(heap.body, HasSubstr("heap profile"));

  auto addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&Enabled));
  auto symbol = Get(*p, "/debug/pprof/symbol", "POST", addr);
  EXPECT_EQ(symbol.status, 200);
  EXPECT_THAT(symbol.body, StartsWith("num_symbols: 1\n" + addr + " "));
  EXPECT_THAT(symbol.body, HasSubstr("Enabled"));

  EXPECT_EQ(Get(*p, "/debug/pprof/trace").status, 501);
  EXPECT_EQ(Get(*p, "/debug/pprof/goroutine").status, 404);

  auto cpu = Get(*p, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(cpu.status, 200);
  EXPECT_FALSE(cpu.body.empty());
  Stop(*p);
}

TEST_F(ProfilerTest, StopRunsOnce) {
  auto p = Start("127.0.0.1:0");
  ASSERT_TRUE(p.has_value());
  std::string addr = p->Addr();
  Stop(*p);
  Stop(*p);
  base::HttpRequest req;
  req.url = "http://" + addr + "/debug/pprof/";
  req.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(base::DefaultHttpClient().Do(base::Context::Background(), req).has_value());
}

}  // namespace
}  // namespace oru::foundation::observability
