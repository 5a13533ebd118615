#include "base/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http_client.h"
#include "base/http_test_util.h"

namespace oru::base {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

Duration Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

Result<HttpResponse> Get(const std::string& url, std::string method = "GET") {
  return DefaultHttpClient().Do(Context::Background(), {.method = std::move(method), .url = url});
}

TEST(HttpRouter, MatchesPatterns) {
  TestServer ts;
  auto echo = [](std::string tag) {
    return [tag](HttpServerRequest& r, HttpResponseWriter& w) {
      std::string out = tag + " " + r.pattern;
      for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
      w.Reply(200, "text/plain", out);
    };
  };
  ts.Route("GET", "/", echo("root"));
  ts.Route("GET", "/api/v1/sessions/{id}", echo("get"));
  ts.Route("POST", "/api/v1/sessions/{id}", echo("post"));
  ts.Route("GET", "/api/v1/sessions/new", echo("literal"));
  ts.Route("GET", "/api/v1/sessions/{id}/events", echo("events"));
  ts.Route("GET", "/files/{path...}", echo("files"));
  ts.Route("", "/any", echo("any"));
  ts.Route("GET", "/app/{rest...}", echo("app"));
  ts.Route("GET", "/app/settings", echo("settings"));
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "root /"},
      {"GET", "/api/v1/sessions/abc", 200, "get /api/v1/sessions/{id} id=abc"},
      {"POST", "/api/v1/sessions/abc", 200, "post /api/v1/sessions/{id} id=abc"},
      {"GET", "/api/v1/sessions/new", 200, "literal /api/v1/sessions/new"},
      {"POST", "/api/v1/sessions/new", 200, "post /api/v1/sessions/{id} id=new"},
      {"GET", "/api/v1/sessions/a%20b%3Bc", 200, "get /api/v1/sessions/{id} id=a b;c"},
      {"GET", "/api/v1/sessions/x/events", 200, "events /api/v1/sessions/{id}/events id=x"},
      {"GET", "/api/v1/sessions/", 404, "404 page not found\n"},
      {"GET", "/files/a/b/c.txt", 200, "files /files/{path...} path=a/b/c.txt"},
      {"GET", "/files/", 200, "files /files/{path...} path="},
      {"PUT", "/any", 200, "any /any"},
      {"GET", "/app/settings", 200, "settings /app/settings"},
      {"GET", "/app/settings/x", 200, "app /app/{rest...} rest=settings/x"},
      {"DELETE", "/api/v1/sessions/abc", 405, "405 method not allowed\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    // Raw, so the client cannot tidy the path first.
    RawConn c(ts.server->Port());
    c.Send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 " + std::to_string(tc.status) + " ")) << tc.path << "\n"
                                                                                 << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\n" + tc.body)) << tc.method << " " << tc.path << "\n"
                                                      << resp;
    if (tc.status == 405) {
      EXPECT_NE(resp.find("Allow: GET, HEAD, POST\r\n"), std::string::npos) << resp;
    }
  }
  // HEAD answers from the GET route with the length but no body.
  auto head = Get(ts.Url("/api/v1/sessions/abc"), "HEAD");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers.Get("Content-Length"), "32");
}

TEST(HttpServer, RefusesPathsThatCouldClimb) {
  TestServer ts;
  std::atomic<int> calls{0};
  ts.Route("GET", "/files/{path...}", [&](HttpServerRequest&, HttpResponseWriter& w) {
    ++calls;
    w.Reply(200, "text/plain", "served");
  });
  const char* const refused[] = {
      "/files/../etc/passwd",
      "/files/./x",
      "/files/..",
      "/files/%2e%2e/x",
      "/files/.%2E/x",
      "/files/%2e",
      "/files/..%2F..%2Fetc",
      "/files/a%2fb",
      "/files/%2F",
      "/files/..%5C..%5Cetc",
      "/files/a%5cb",
      "/files/a%00b",
      "/files/x/%2e%2e%2f%2e%2e%2fetc",
  };
  for (const char* path : refused) {
    RawConn c(ts.server->Port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << path << "\n" << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\nbad request path\n")) << path;
  }
  EXPECT_EQ(calls.load(), 0);
  // Where escaped separators are allowed, the decoded path is still checked.
  TestServer lenient({.allow_escaped_separators = true});
  lenient.Route("GET", "/files/{path...}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    w.Reply(200, "text/plain", r.path);
  });
  const std::pair<std::string, int> lenient_cases[] = {
      {"/files/a%2Fb", 200},        {"/files/a%5Cb", 200},        {"/files/..%2F..%2Fetc", 400},
      {"/files/x%5C..%5Cetc", 400}, {"/files/%2e%2e%2fetc", 400},
  };
  for (const auto& [path, status] : lenient_cases) {
    RawConn c(lenient.server->Port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << path;
  }
  // Dots inside a name are fine.
  auto ok = Get(ts.Url("/files/a..b/.hidden/x%2Ey"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpRouter, RefusesBadPatterns) {
  HttpRouter r;
  auto h = [](HttpServerRequest&, HttpResponseWriter&) {};
  ASSERT_TRUE(r.Handle("GET", "/a/{id}", h));
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "a/b"},   {"GET", "/a/{id}"}, {"GET", "/a/{name}/x"}, {"GET", "/x/{p...}/y"},
      {"GET", "/x/{}"}, {"GET", "/x/a{b}"}, {"BAD METHOD", "/ok"},
  };
  for (const auto& [method, pattern] : cases) {
    auto res = r.Handle(method, pattern, h);
    ASSERT_FALSE(res) << pattern;
    EXPECT_TRUE(res.error().Message().starts_with("http: route ")) << res.error().Message();
  }
}

TEST(HttpRouter, MiddlewareRunsInOrderAndCanShortCircuit) {
  TestServer ts;
  std::mutex mu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  };
  ts.router->Use([&](HttpServerRequest& r, HttpResponseWriter& w, const HttpHandler& next) {
    note("outer>");
    w.Headers().Set("X-Frame-Options", "DENY");
    next(r, w);
    note("<outer");
  });
  ts.router->Use([&](HttpServerRequest& r, HttpResponseWriter& w, const HttpHandler& next) {
    note("auth " + r.pattern);
    if (r.headers.Get("Authorization") != "Bearer t") {
      w.Reply(401, "text/plain", "no");
      return;
    }
    next(r, w);
  });
  ts.Route("GET", "/secret/{id}", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    note("handler " + r.Param("id"));
    w.Reply(200, "text/plain", "yes");
  });
  HttpClient client;
  struct Case {
    std::string path;
    std::string auth;
    int status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"/secret/1", "Bearer t", 200, {"outer>", "auth /secret/{id}", "handler 1", "<outer"}},
      {"/secret/1", "", 401, {"outer>", "auth /secret/{id}", "<outer"}},
      {"/missing", "Bearer t", 404, {"outer>", "auth ", "<outer"}},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lk(mu);
      log.clear();
    }
    HttpRequest req{.url = ts.Url(tc.path)};
    if (!tc.auth.empty()) req.headers.Set("Authorization", tc.auth);
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, tc.status) << tc.path;
    EXPECT_EQ(resp->headers.Get("X-Frame-Options"), "DENY") << tc.path;
    std::lock_guard lk(mu);
    EXPECT_EQ(log, tc.log) << tc.path;
  }
}

TEST(HttpServer, RequestBodyCap) {
  TestServer ts({.max_body_bytes = 1024});
  std::atomic<int> calls{0};
  ts.Route("POST", "/up", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    ++calls;
    w.Reply(200, "text/plain", std::to_string(r.body.size()));
  });
  HttpClient client;
  for (size_t n : {1024u, 1025u, 4u << 20}) {
    auto resp = client.Do(Context::Background(),
                          {.method = "POST", .url = ts.Url("/up"), .body = std::string(n, 'x')});
    ASSERT_TRUE(resp) << n << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, n <= 1024 ? 200 : 413) << n;
  }
  // A chunked body has no length up front; it is cut when it passes the cap.
  RawConn c(ts.server->Port());
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 4; ++i) c.Send("200\r\n" + std::string(512, 'y') + "\r\n");
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 413 ")) << "chunked";
  EXPECT_EQ(calls.load(), 1);
}

// "/block" answers once released (or after 10 s); "/quick" answers at once.
struct BlockingRoutes {
  std::latch entered{1};
  std::pair<Context, Canceler> release = WithCancel(Context::Background());

  explicit BlockingRoutes(TestServer& ts) {
    ts.Route("GET", "/block", [this](HttpServerRequest&, HttpResponseWriter& w) {
      entered.count_down();
      release.first.WaitFor(10s);
      w.Reply(200, "text/plain", "released");
    });
    ts.Route("GET", "/quick", [](HttpServerRequest&, HttpResponseWriter& w) {
      w.Reply(200, "text/plain", "quick");
    });
  }
  void Release() { release.second(); }
};

TEST(HttpServer, ConnectionFloodIsRefused) {
  TestServer ts({.max_connections = 4});
  ts.Route("GET", "/",
           [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "ok"); });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConn>(ts.server->Port()));
  std::this_thread::sleep_for(100ms);  // accepted by now
  for (int i = 0; i < 3; ++i) {
    RawConn extra(ts.server->Port());
    extra.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(extra.ReadAll(2000).starts_with("HTTP/1.1 503 ")) << i;
  }
  held.pop_back();
  bool served = false;
  auto start = std::chrono::steady_clock::now();
  while (!served && Since(start) < 3s) {
    auto r = Get(ts.Url("/"));
    served = r && r->status == 200;
  }
  EXPECT_TRUE(served) << "a freed place takes a new connection";
}

TEST(HttpServer, SaturatedPoolAnswers503) {
  TestServer ts({.max_handler_threads = 1, .max_queued_requests = 1});
  BlockingRoutes routes(ts);
  auto running = std::async(std::launch::async, [&] { return Get(ts.Url("/block")); });
  routes.entered.wait();
  auto queued = std::async(std::launch::async, [&] { return Get(ts.Url("/block")); });
  std::this_thread::sleep_for(100ms);  // the second one waits in the queue by now
  auto refused = Get(ts.Url("/quick"));
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server busy\n");
  routes.Release();
  for (auto* f : {&running, &queued}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "released");
  }
  auto later = Get(ts.Url("/quick"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(HttpServer, HeadersHaveAShorterDeadlineThanBodies) {
  TestServer ts({.header_timeout = 200ms, .read_timeout = 10s});
  ts.Route("POST", "/up",
           [](HttpServerRequest& r, HttpResponseWriter& w) { w.Reply(200, "text/plain", r.body); });
  RawConn slow_head(ts.server->Port());
  slow_head.Send("POST /up HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow_head.ReadAll(5000), "");
  EXPECT_LT(Since(start), 3s) << "headers that never end are dropped at their deadline";
  // A body may take longer than the header deadline.
  RawConn slow_body(ts.server->Port());
  slow_body.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  std::this_thread::sleep_for(500ms);
  slow_body.Send("cd");
  std::string resp = slow_body.ReadAll();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 ")) << resp;
  EXPECT_TRUE(resp.ends_with("abcd")) << resp;
}

TEST(HttpServer, BodyBytesInFlightAreCapped) {
  TestServer ts({.max_body_bytes = 1000, .max_body_bytes_in_flight = 1500});
  std::latch entered(1);
  auto [release, release_cancel] = WithCancel(Context::Background());
  ts.Route("POST", "/hold", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    if (r.Query("hold")) {
      entered.count_down();
      release.WaitFor(10s);
    }
    w.Reply(200, "text/plain", std::to_string(r.body.size()));
  });
  auto post = [&](std::string query, size_t n) {
    return DefaultHttpClient().Do(
        Context::Background(),
        {.method = "POST", .url = ts.Url("/hold" + query), .body = std::string(n, 'x')});
  };
  auto held = std::async(std::launch::async, [&] { return post("?hold=1", 1000); });
  entered.wait();
  auto refused = post("", 600);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  auto small = post("", 400);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->status, 200);
  // A chunked body counts as the largest body allowed.
  RawConn chunked(ts.server->Port());
  chunked.Send(
      "POST /hold HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.ReadAll().starts_with("HTTP/1.1 503 "));
  release_cancel();
  ASSERT_TRUE(held.get());
  auto after = post("", 1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HttpServer, BadRequestsAreAnsweredNotCrashed) {
  TestServer ts;
  ts.Route("GET", "/",
           [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "ok"); });
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& [req, want] : cases) {
    RawConn c(ts.server->Port());
    c.Send(req);
    EXPECT_TRUE(c.ReadAll().starts_with(want)) << req.substr(0, 40);
  }
}

TEST(HttpServer, HandlerFailuresBecome500OrATornBody) {
  TestServer ts;
  ts.Route("GET", "/throw", [](HttpServerRequest&, HttpResponseWriter& w) {
    ORU_MUST(w.Write("partial"));
    throw std::runtime_error("boom");
  });
  ts.Route("GET", "/throw-late", [](HttpServerRequest&, HttpResponseWriter& w) {
    ORU_MUST(w.Write("partial"));
    (void)w.Flush();
    throw std::runtime_error("boom");
  });
  ts.Route("GET", "/bad-header", [](HttpServerRequest&, HttpResponseWriter& w) {
    w.Headers().Set("X-Evil", "a\r\nSet-Cookie: x=1");
    w.Reply(200, "text/plain", "hi");
  });
  auto r1 = Get(ts.Url("/throw"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r1->body, "internal server error\n");
  auto r2 = Get(ts.Url("/throw-late"));
  EXPECT_FALSE(r2) << "a stream that started must end torn, not look complete";
  auto r3 = Get(ts.Url("/bad-header"));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 500);
  EXPECT_FALSE(r3->headers.Has("Set-Cookie"));
}

TEST(HttpServer, BlockingHandlerDoesNotStallOthers) {
  TestServer ts;
  BlockingRoutes routes(ts);
  auto blocked = std::async(std::launch::async, [&] { return Get(ts.Url("/block")); });
  routes.entered.wait();
  for (int i = 0; i < 5; ++i) {
    auto r = Get(ts.Url("/quick"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "quick");
  }
  routes.Release();
  auto b = blocked.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "released");
}

TEST(HttpServer, ClientGoingAwayCancelsTheRequestContext) {
  TestServer ts;
  std::promise<bool> ended;
  std::latch entered(1);
  ts.Route("GET", "/wait", [&](HttpServerRequest& r, HttpResponseWriter&) {
    entered.count_down();
    ended.set_value(r.ctx.WaitFor(10s));
  });
  RawConn c(ts.server->Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  c.Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_LT(Since(start), 2s);
}

TEST(HttpServer, SlowReaderIsDroppedWithoutBlockingTheServer) {
  TestServer ts({.write_timeout = 200ms});
  std::promise<std::string> outcome;
  ts.Route("GET", "/flood", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    if (auto s = StartSse(w); !s) return outcome.set_value(s.error().Message());
    const std::string data(64 << 10, 'z');
    while (true) {
      auto res = WriteSse(w, {.data = data});
      if (!res) {
        outcome.set_value(res.error().Message() + (r.ctx.Done() ? " (ctx done)" : ""));
        return;
      }
    }
  });
  ts.Route("GET", "/quick",
           [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "quick"); });
  RawConn reader(ts.server->Port());  // asks and never reads
  reader.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  auto f = outcome.get_future();
  while (f.wait_for(50ms) != std::future_status::ready && Since(start) < 5s) {
    auto q = Get(ts.Url("/quick"));
    ASSERT_TRUE(q) << q.error().Message();
  }
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: write deadline exceeded (ctx done)");
}

TEST(HttpServer, SseStreamAndTornStream) {
  TestServer ts;
  ts.Route("GET", "/events/{mode}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    w.Headers().Set("X-Accel-Buffering", "no");
    if (!StartSse(w)) return;
    (void)WriteSseComment(w, "connected");
    for (int i = 1; i <= 3; ++i) {
      if (!WriteSse(w, {.event = "delta",
                        .data = "line " + std::to_string(i) + "\nmore",
                        .id = std::to_string(i)})) {
        return;
      }
    }
    if (r.Param("mode") == "torn") {
      (void)w.Write("data: half an ev");
      (void)w.Flush();
      w.Abort();
    }
  });
  for (std::string mode : {"clean", "torn"}) {
    std::vector<SseEvent> events;
    std::vector<std::string> comments;
    SseParser parser(
        [&](SseEvent e) -> Result<void> {
          events.push_back(std::move(e));
          return Ok();
        },
        [&](std::string_view c) -> Result<void> {
          comments.emplace_back(c);
          return Ok();
        });
    HttpResponse head;
    auto resp = DefaultHttpClient().Stream(
        Context::Background(), {.url = ts.Url("/events/" + mode)},
        {.on_head = [&](const HttpResponse& h) -> Result<void> {
           head = h;
           return Ok();
         },
         .on_chunk = [&](std::string_view c) { return parser.Feed(c); }});
    EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(head.headers.Get("X-Accel-Buffering"), "no");
    ASSERT_EQ(events.size(), 3u) << mode;
    EXPECT_EQ(events[2], (SseEvent{.event = "delta", .data = "line 3\nmore", .id = "3"}));
    EXPECT_EQ(comments, std::vector<std::string>{"connected"});
    if (mode == "clean") {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_TRUE(parser.Finish());
    } else {
      EXPECT_FALSE(resp) << "a torn body is a transfer error";
      auto fin = parser.Finish();
      ASSERT_FALSE(fin);
      EXPECT_TRUE(fin.error().Is(ErrSseUnterminated()));
    }
  }
}

TEST(HttpServer, GracefulShutdownDrainsRunningRequests) {
  TestServer ts;
  std::latch entered(1);
  ts.Route("GET", "/slow", [&](HttpServerRequest&, HttpResponseWriter& w) {
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    w.Reply(200, "text/plain", "finished");
  });
  uint16_t port = ts.server->Port();
  RawConn idle(port);  // an idle keep-alive connection must not hold the shut-down
  auto slow = std::async(std::launch::async, [&] { return Get(ts.Url("/slow")); });
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  auto shut = ts.server->Shutdown(10s);
  EXPECT_TRUE(shut) << shut.error().Message();
  EXPECT_LT(Since(start), 2s);
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(idle.ReadAll(1000), "");  // closed, nothing sent
  EXPECT_FALSE(RawConn(port).Connected());
}

TEST(HttpServer, ShutdownCutsRequestsAfterTheDrainTime) {
  TestServer ts;
  std::latch entered(1);
  std::atomic<bool> saw_cancel{false};
  ts.Route("GET", "/forever", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    (void)StartSse(w);
    entered.count_down();
    saw_cancel = r.ctx.WaitFor(30s);
  });
  auto stream = std::async(std::launch::async, [&] {
    return DefaultHttpClient().Stream(Context::Background(), {.url = ts.Url("/forever")}, {});
  });
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  auto shut = ts.server->Shutdown(200ms);
  ASSERT_FALSE(shut);
  EXPECT_NE(shut.error().Message().find("1 requests in progress"), std::string::npos)
      << shut.error().Message();
  EXPECT_LT(Since(start), 2s);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(stream.get());
}

namespace ws = boost::beast::websocket;
namespace net = boost::asio;

struct WsClient {
  net::io_context io;
  ws::stream<net::ip::tcp::socket> s{io};
  std::vector<std::string> control;  // "ping:x", "pong:x"

  boost::beast::error_code Connect(uint16_t port, const std::string& path) {
    boost::beast::error_code ec;
    s.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    s.control_callback([this](ws::frame_type kind, boost::beast::string_view payload) {
      control.push_back((kind == ws::frame_type::ping   ? "ping:"
                         : kind == ws::frame_type::pong ? "pong:"
                                                        : "close:") +
                        std::string(payload));
    });
    s.handshake("127.0.0.1", path, ec);
    return ec;
  }
  std::pair<bool, std::string> Read(boost::beast::error_code& ec) {
    boost::beast::flat_buffer b;
    s.read(b, ec);
    return {s.got_binary(), boost::beast::buffers_to_string(b.data())};
  }
};

TEST(HttpServer, WebSocket) {
  TestServer ts;
  std::promise<std::string> end;
  ts.Route("GET", "/ws", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    auto conn = w.AcceptWebSocket();
    if (!conn) return w.Reply(400, "text/plain", conn.error().Message());
    while (true) {
      auto m = (*conn)->Read(r.ctx);
      if (!m) {
        auto* st = m.error().As<WebSocketCloseStatus>();
        end.set_value(m.error().Message() + (st ? " code=" + std::to_string(st->code) : ""));
        return;
      }
      if (m->data == "ping me") {
        (void)(*conn)->Ping("p1");
        (void)(*conn)->Write("pinged");
      } else if (m->data == "bye") {
        (void)(*conn)->Close(4000, "done");
        end.set_value("server closed");
        return;
      } else {
        (void)(*conn)->Write("echo:" + m->data, m->binary);
      }
    }
  });

  {
    WsClient c;
    ASSERT_FALSE(c.Connect(ts.server->Port(), "/ws"));
    boost::beast::error_code ec;
    c.s.text(true);
    c.s.write(net::buffer(std::string("hello")), ec);
    auto [bin, text] = c.Read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(bin);
    EXPECT_EQ(text, "echo:hello");

    c.s.binary(true);
    c.s.write(net::buffer(std::string("\x00\x01\x02", 3)), ec);
    auto [bin2, data2] = c.Read(ec);
    EXPECT_TRUE(bin2);
    EXPECT_EQ(data2, std::string("echo:\x00\x01\x02", 8));

    c.s.ping("c1", ec);  // answered by the server on its own
    c.s.text(true);
    c.s.write(net::buffer(std::string("ping me")), ec);
    auto [bin3, data3] = c.Read(ec);  // the server's ping arrives (and is answered) before this
    EXPECT_EQ(data3, "pinged");
    EXPECT_EQ(c.control, (std::vector<std::string>{"pong:c1", "ping:p1"}));

    c.s.close(ws::close_reason(ws::close_code::normal, "client done"), ec);
    EXPECT_FALSE(ec) << ec.message();
    auto f = end.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), "http: websocket closed by the peer (1000 client done) code=1000");
  }
  end = std::promise<std::string>();
  {
    WsClient c;
    ASSERT_FALSE(c.Connect(ts.server->Port(), "/ws"));
    boost::beast::error_code ec;
    c.s.write(net::buffer(std::string("bye")), ec);
    c.Read(ec);
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(c.s.reason().code, 4000);
    EXPECT_EQ(std::string(c.s.reason().reason.c_str()), "done");
  }
  // A plain request to a WebSocket route gets the handler's answer.
  auto plain = Get(ts.Url("/ws"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, "http: websocket: not an upgrade request");
}

TEST(HttpServer, WebSocketClosedWhenTheHandlerReturns) {
  TestServer ts;
  ts.Route("GET", "/ws", [&](HttpServerRequest&, HttpResponseWriter& w) {
    auto conn = w.AcceptWebSocket();
    if (conn) (void)(*conn)->Write("only this");
  });
  WsClient c;
  ASSERT_FALSE(c.Connect(ts.server->Port(), "/ws"));
  boost::beast::error_code ec;
  EXPECT_EQ(c.Read(ec).second, "only this");
  c.Read(ec);
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(c.s.reason().code, ws::close_code::normal);
}

TEST(HttpServer, ListenErrors) {
  auto h = [](HttpServerRequest&, HttpResponseWriter&) {};
  auto bad = HttpServer::Start({.address = "not-an-ip"}, h);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("http: listen address")) << bad.error().Message();
  auto first = HttpServer::Start({}, h);
  ASSERT_TRUE(first);
  auto taken = HttpServer::Start({.port = (*first)->Port()}, h);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Message().starts_with("http: listen on 127.0.0.1:"))
      << taken.error().Message();
}

}  // namespace
}  // namespace oru::base
