#include "testkit/fake_http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http_client.h"
#include "base/sse.h"
#include "testkit/env_guard.h"

namespace oru::testkit {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::HttpClient;
using base::HttpRequest;
using base::Result;
using base::SseEvent;

std::unique_ptr<FakeHttpServer> StartFake() {
  auto s = FakeHttpServer::Start();
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// What a client made of a stream: head, events, how the parser and the transfer ended.
struct Streamed {
  std::string head;
  std::vector<SseEvent> events;
  Result<void> finish = base::Ok();
  Result<base::HttpResponse> transfer = base::HttpResponse{};
};

Streamed ReadStream(HttpClient& client, const Context& ctx, const HttpRequest& req) {
  Streamed out;
  base::SseParser parser([&](SseEvent e) -> Result<void> {
    out.events.push_back(std::move(e));
    return base::Ok();
  });
  out.transfer =
      client.Stream(ctx, req,
                    {.on_head = [&](const base::HttpResponse& h) -> Result<void> {
                       out.head = fmt::format("{} {} {}", h.status, h.headers.Get("Content-Type"),
                                              h.headers.Get("X-Request-Id"));
                       return base::Ok();
                     },
                     .on_chunk = [&](std::string_view c) { return parser.Feed(c); }});
  out.finish = parser.Finish();
  return out;
}

TEST(FakeHttpServer, CannedResponsesAndRecordedRequests) {
  auto fake = StartFake();
  ASSERT_TRUE(fake->On("POST", "/v1/chat/{id}",
                       {.status = 201, .headers = {{"X-Reply", "1"}}, .body = "made"}));
  ASSERT_TRUE(fake->OnSequence("GET", "/flaky", {{.status = 503, .body = "busy"}, {.body = "ok"}}));
  HttpClient client;
  auto r = client.Do(Context::Background(), {.method = "POST",
                                             .url = fake->Url("/v1/chat/a%20b?stream=true"),
                                             .headers = {{"Authorization", "Bearer k"}},
                                             .body = "{}"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.Get("X-Reply"), "1");
  EXPECT_EQ(r->body, "made");

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(client.Do(Context::Background(), {.url = fake->Url("/flaky")})->status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
  EXPECT_EQ(client.Do(Context::Background(), {.url = fake->Url("/unknown")})->status, 404);

  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/a b");
  EXPECT_EQ(reqs[0].raw_query, "stream=true");
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[4].path, "/unknown");  // unmatched requests are recorded too
  fake->ClearRequests();
  EXPECT_TRUE(fake->Requests().empty());

  // Setting a route again replaces it.
  ASSERT_TRUE(fake->On("POST", "/v1/chat/{id}", {.status = 500}));
  EXPECT_EQ(
      client.Do(Context::Background(), {.method = "POST", .url = fake->Url("/v1/chat/x")})->status,
      500);
  EXPECT_FALSE(fake->On("GET", "no-slash", {}));
}

TEST(FakeHttpServer, DelaysStallsAndTornBodies) {
  auto fake = StartFake();
  ASSERT_TRUE(fake->On("GET", "/late", {.body = "late", .delay = 2s}));
  ASSERT_TRUE(fake->On("GET", "/never", {.stall = true}));
  ASSERT_TRUE(fake->On("GET", "/torn", {.body = std::string(1000, 'x'), .tear_after = 10}));
  HttpClient client;

  auto late =
      client.Do(Context::Background(), {.url = fake->Url("/late"), .header_timeout = 100ms});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrHttpTimeout()));

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
  auto never = client.Do(ctx, {.url = fake->Url("/never")});
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(base::ErrDeadlineExceeded()));

  auto torn = client.Do(Context::Background(), {.url = fake->Url("/torn")});
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().Message().starts_with("http: GET ")) << torn.error().Message();
}

TEST(FakeHttpServer, ScriptedEventStreams) {
  auto fake = StartFake();
  auto script = [](StreamEnd end) {
    SseScript s;
    s.headers.Set("X-Request-Id", "r1");
    s.Comment("keep-alive")
        .Event({.event = "message_start", .data = "{}"})
        .Event({.data = "{\"delta\":\"Hel\"}"}, 20ms)
        .Event({.data = "{\"delta\":\"lo\"}"}, 20ms);
    if (end != StreamEnd::kFinish) s.Raw("data: {\"delta\":", 10ms);
    return s.End(end);
  };
  ASSERT_TRUE(fake->OnSse("POST", "/finish", script(StreamEnd::kFinish)));
  ASSERT_TRUE(fake->OnSse("GET", "/tear", script(StreamEnd::kTear)));
  ASSERT_TRUE(fake->OnSse("GET", "/stall", script(StreamEnd::kStall)));
  HttpClient client;

  auto fin =
      ReadStream(client, Context::Background(), {.method = "POST", .url = fake->Url("/finish")});
  ASSERT_TRUE(fin.transfer) << fin.transfer.error().Message();
  EXPECT_TRUE(fin.finish);
  EXPECT_EQ(fin.head, "200 text/event-stream r1");
  const std::vector<SseEvent> want = {
      {.event = "message_start", .data = "{}"},
      {.data = "{\"delta\":\"Hel\"}"},
      {.data = "{\"delta\":\"lo\"}"},
  };
  EXPECT_EQ(fin.events, want);

  auto tear = ReadStream(client, Context::Background(), {.url = fake->Url("/tear")});
  EXPECT_EQ(tear.events, want);
  EXPECT_FALSE(tear.transfer);
  ASSERT_FALSE(tear.finish);
  EXPECT_TRUE(tear.finish.error().Is(base::ErrSseUnterminated()));

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto stall = ReadStream(client, ctx, {.url = fake->Url("/stall")});
  EXPECT_EQ(stall.events, want);
  ASSERT_FALSE(stall.transfer);
  EXPECT_TRUE(stall.transfer.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(stall.finish);
}

TEST(FakeHttpServer, HandlersSeeParameters) {
  auto fake = StartFake();
  ASSERT_TRUE(fake->OnHandler(
      "GET", "/models/{name}", [](base::HttpServerRequest& r, base::HttpResponseWriter& w) {
        w.Reply(200, "application/json", "{\"id\":\"" + r.Param("name") + "\"}");
      }));
  auto r = HttpClient().Do(Context::Background(), {.url = fake->Url("/models/m1")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"id\":\"m1\"}");
  EXPECT_TRUE(fake->WaitForRequests(1, 1s));
  EXPECT_FALSE(fake->WaitForRequests(2, 10ms));
}

TEST(SilentServer, HangsHeadersAndUploads) {
  auto silent = SilentServer::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Context::Background(), {.method = "POST",
                                             .url = (*silent)->URL() + "/upload",
                                             .body = std::string(8 << 20, 'u'),
                                             .header_timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrHttpTimeout()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ((*silent)->Accepted(), 1u);
}

TEST(HttpClientProxy, ComesFromTheEnvironmentButNeverForLoopback) {
  EnvGuard env;
  auto proxy = StartFake();
  ASSERT_TRUE(proxy->On("", "/{rest...}", {.body = "via proxy"}));
  env.Set("http_proxy", proxy->URL());
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  env.Unset("all_proxy");
  env.Unset("ALL_PROXY");
  HttpClient client;
  // upstream.invalid is never resolved: the proxy is asked for it.
  auto r = client.Do(Context::Background(), {.url = "http://upstream.invalid/v1/models?x=1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via proxy");
  auto reqs = proxy->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://upstream.invalid/v1/models?x=1");
  EXPECT_EQ(reqs[0].path, "/v1/models");

  auto direct = StartFake();
  ASSERT_TRUE(direct->On("GET", "/", {.body = "direct"}));
  auto d = client.Do(Context::Background(), {.url = direct->Url("/")});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->body, "direct");
  EXPECT_EQ(proxy->Requests().size(), 1u);
}

}  // namespace
}  // namespace oru::testkit
