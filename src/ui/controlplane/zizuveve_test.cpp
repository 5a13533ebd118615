#include "ui/controlplane/zizuveve.h"

#include <gtest/gtest.h>

#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"

namespace oru::ui::controlplane::zizuveve {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModels =
    R"({"models":[{"name":"jev-2","description":"newer","release_date":"2026-05-01"},)"
    R"({"name":"jev-1","description":"older","release_date":"2025-01-01"}]})";

// The models listing as the service answers it: refused without the bearer key.
std::unique_ptr<testkit::FakeHttpServer> StartService(std::string key) {
  auto fake = testkit::FakeHttpServer::Start();
  EXPECT_TRUE(fake);
  (void)(*fake)->OnHandler(
      "GET", "/v1/models", [key](base::HttpServerRequest& r, base::HttpResponseWriter& w) {
        if (r.headers.Get("Authorization") != "Bearer " + key) {
          w.Reply(401, "application/json", R"({"error":{"message":"invalid API key"}})");
          return;
        }
        w.Reply(200, "application/json", kModels);
      });
  return std::move(*fake);
}

TEST(ZizuVeveTest, SettingsComeFromConfigurationThenEnvironmentThenDefaults) {
  testkit::EnvGuard env;
  env.Unset("ZIZUVEVE_API_KEY");
  env.Unset("ZIZUVEVE_BASE_URL");
  env.Unset("ZIZUVEVE_DEFAULT_MODEL");
  Config c = Resolve("", "", "");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.base_url, kDefaultBaseURL);
  EXPECT_EQ(c.model, "jev-latest");
  EXPECT_FALSE(c.Configured());

  env.Set("ZIZUVEVE_API_KEY", " zk-env ");
  env.Set("ZIZUVEVE_BASE_URL", "http://env.example");
  env.Set("ZIZUVEVE_DEFAULT_MODEL", "jev-env");
  c = Resolve("   ", "", " ");
  EXPECT_EQ(c.api_key, "zk-env");
  EXPECT_EQ(c.base_url, "http://env.example");
  EXPECT_EQ(c.model, "jev-env");
  EXPECT_TRUE(c.Configured());
  c = Resolve(" zk-conf", "https://conf.example/ ", "jev-conf");
  EXPECT_EQ(c.api_key, "zk-conf");
  EXPECT_EQ(c.base_url, "https://conf.example/");
  EXPECT_EQ(c.model, "jev-conf");
  EXPECT_EQ(c.approval_model, "");

  EXPECT_EQ(EndpointURL("https://z.example// "), "https://z.example/v1/systemone");
}

TEST(ZizuVeveTest, BaseURLsThatAreNoAPIRootAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" /", ""},
      {"https://z.example/api/", ""},
      {"http://127.0.0.1:8080", ""},
      {"https://z.example/v1/systemone/",
       "https://z.example/v1/systemone is the endpoint, not the API root: configure "
       "https://z.example and Oru appends /v1/systemone itself"},
      {"https://z.example/v1/models",
       "https://z.example/v1/models is the endpoint, not the API root: configure "
       "https://z.example and Oru appends /v1/systemone itself"},
      {"https://z.example/root/v1",
       "https://z.example/root/v1 is the endpoint, not the API root: configure "
       "https://z.example/root and Oru appends /v1/systemone itself"},
      {"ftp://z.example",
       "ZizuVeve base URL \"ftp://z.example\" must start with http:// or https://"},
      {"http://", "ZizuVeve base URL \"http://\" names no host"},
      {"https:/x", "ZizuVeve base URL \"https:/x\" names no host"},
      {"z.example", "ZizuVeve base URL \"z.example\" is not a URL: "},
      {"https://z example", "ZizuVeve base URL \"https://z example\" is not a URL: "},
  };
  for (const auto& [in, want] : cases) {
    auto r = ValidateBaseURL(in);
    if (want.empty()) {
      EXPECT_TRUE(r) << in << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Message().starts_with(want)) << in << ": " << r.error().Message();
  }
}

TEST(ZizuVeveTest, ProbeListsTheModelsWithTheKey) {
  auto service = StartService("zk-1");
  const auto bg = base::Context::Background();
  auto p = ProbeEndpoint(bg, {}, "zk-1", service->URL() + "/", "", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->model, "jev-latest");
  EXPECT_EQ(p->models, (std::vector<std::string>{"jev-2", "jev-1"}));
  EXPECT_EQ(service->Requests().back().path, "/v1/models");
  EXPECT_EQ(ProbeEndpoint(bg, {}, "zk-1", service->URL(), "jev-1", "")->model, "jev-1");

  service->ClearRequests();
  auto refused = ProbeEndpoint(bg, {}, "zk-wrong", service->URL(), "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(zizuveve: list models: HTTP 401: {"error":{"message":"invalid API key"}})");
  EXPECT_EQ(service->Requests().size(), 1u) << "a refusal is not retried";
  EXPECT_FALSE(ProbeEndpoint(bg, {}, " ", service->URL(), "", ""));
}

TEST(ZizuVeveTest, ProbeTriesATransientFailureOnceMore) {
  auto fake = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(fake);
  auto& service = **fake;
  const auto bg = base::Context::Background();
  ASSERT_TRUE(service.OnSequence("GET", "/v1/models",
                                 {{.status = 503, .body = "busy"}, {.body = R"({"models":[]})"}}));
  auto p = ProbeEndpoint(bg, {}, "zk", service.URL(), "", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->models.empty());
  EXPECT_EQ(service.Requests().size(), 2u);

  service.ClearRequests();
  ASSERT_TRUE(service.On("GET", "/v1/models", {.status = 500, .body = "down"}));
  auto failed = ProbeEndpoint(bg, {}, "zk", service.URL(), "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "zizuveve: list models: HTTP 500: down");
  EXPECT_EQ(service.Requests().size(), 2u) << "at most two attempts";

  ASSERT_TRUE(service.On("GET", "/v1/models", {.body = "<html>"}));
  EXPECT_FALSE(ProbeEndpoint(bg, {}, "zk", service.URL(), "", ""));

  // A host that is not there fails within the limit.
  const std::string gone = service.URL();
  fake->reset();
  EXPECT_FALSE(ProbeEndpoint(bg, {}, "zk", gone, "", ""));
}

TEST(ZizuVeveTest, ProbeEndsWithItsContext) {
  auto fake = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE((*fake)->On("GET", "/v1/models", {.stall = true}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stopper([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(ProbeEndpoint(ctx, {}, "zk", (*fake)->URL(), "", ""));
}

}  // namespace
}  // namespace oru::ui::controlplane::zizuveve
