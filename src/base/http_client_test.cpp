#include "base/http_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/http_test_util.h"
#include "base/sse.h"
#include "testkit/test_cert.h"

namespace oru::base {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

Duration Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

TEST(HttpClient, SendsWhatWasAskedAndNothingMore) {
  TestServer ts;
  std::mutex mu;
  HttpServerRequest seen;
  ts.Route("", "/echo", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      seen = r;
    }
    w.Headers().Add("X-Multi", "a");
    w.Headers().Add("X-Multi", "b");
    w.Reply(201, "text/plain", r.method + ":" + r.body);
  });
  HttpClient client;
  struct Case {
    std::string method;
    std::string body;
  };
  for (const auto& tc : {Case{"POST", "{\"a\":1}"}, Case{"PUT", ""}, Case{"DELETE", ""},
                         Case{"GET", ""}, Case{"PATCH", "x"}}) {
    HttpRequest req{.method = tc.method,
                    .url = ts.Url("/echo?k=v"),
                    .headers = {{"X-Test", "yes"}},
                    .body = tc.body};
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, tc.method + ":" + tc.body);
    EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.raw_query, "k=v");
    EXPECT_EQ(seen.headers.Get("x-test"), "yes");
    EXPECT_FALSE(seen.headers.Has("Content-Type")) << "curl's form default must not leak";
    EXPECT_FALSE(seen.headers.Has("Expect"));
  }
}

TEST(HttpClient, ReusesConnections) {
  TestServer ts;
  std::mutex mu;
  std::vector<std::string> peers;
  ts.Route("GET", "/", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    std::lock_guard lk(mu);
    peers.push_back(r.remote_address);
    w.Reply(200, "text/plain", "ok");
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Context::Background(), {.url = ts.Url("/")}));
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  TestServer ts;
  ts.Route("GET", "/n/{n}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    w.Reply(200, "text/plain", r.Param("n"));
  });
  HttpClient client;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          std::string n = std::to_string(t * 100 + i);
          auto r = client.Do(Context::Background(), {.url = ts.Url("/n/" + n)});
          if (r && r->body == n) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClient, TimeOuts) {
  TestServer ts;
  // Answers after the given delay; "flush" sends the headers first.
  ts.Route("GET", "/slow/{mode}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    if (r.Param("mode") == "flush") {
      w.Headers().Set("Content-Type", "text/plain");
      (void)w.Flush();
    }
    r.ctx.WaitFor(600ms);
    (void)w.Write("done");
  });
  struct Case {
    const char* name;
    const char* mode;
    std::optional<Duration> header_timeout;
    std::optional<Duration> total;
    std::optional<Duration> idle;
    const char* want;  // message part, or nullptr for success
  };
  const Case cases[] = {
      {"headers late", "late", 100ms, std::nullopt, std::nullopt,
       "timeout awaiting response headers"},
      {"headers in time, body slow", "flush", 300ms, std::nullopt, std::nullopt, nullptr},
      {"total runs out mid-body", "flush", std::nullopt, 200ms, std::nullopt, "request timed out"},
      {"total runs out before headers", "late", std::nullopt, 200ms, std::nullopt,
       "request timed out"},
      {"body pauses past the idle limit", "flush", std::nullopt, std::nullopt, 200ms,
       "no body data for 200ms"},
      {"body pauses within the idle limit", "flush", std::nullopt, std::nullopt, 2s, nullptr},
      {"the idle limit waits for the headers", "late", std::nullopt, std::nullopt, 200ms, nullptr},
  };
  HttpClient client;
  for (const auto& tc : cases) {
    HttpRequest req{.url = ts.Url(std::string("/slow/") + tc.mode),
                    .timeout = tc.total,
                    .header_timeout = tc.header_timeout,
                    .idle_timeout = tc.idle};
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(Context::Background(), req);
    if (tc.want == nullptr) {
      ASSERT_TRUE(resp) << tc.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->body, "done");
      continue;
    }
    ASSERT_FALSE(resp) << tc.name;
    EXPECT_TRUE(resp.error().Is(ErrHttpTimeout())) << tc.name;
    EXPECT_NE(resp.error().Message().find(tc.want), std::string::npos) << resp.error().Message();
    EXPECT_TRUE(resp.error().Message().starts_with("http: GET http://127.0.0.1:"))
        << resp.error().Message();
    EXPECT_LT(Since(start), 2s) << tc.name;
  }
}

TEST(HttpClient, ConnectTimeOut) {
  // A listener whose accept queue is full: further handshakes are never answered.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // let the queue fill
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  HttpClient client({.connect_timeout = 300ms});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);  // bounds the test, not the client
  auto r = client.Do(ctx, {.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHttpTimeout())) << r.error().Message();
  EXPECT_FALSE(ctx.Done());
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  // Without settings, connecting and pausing bodies are bounded too.
  const HttpClientOptions defaults;
  EXPECT_EQ(defaults.connect_timeout, Duration(30s));
  EXPECT_EQ(defaults.idle_timeout, Duration(5min));
}

TEST(HttpClient, ClientDefaultsApplyAndZeroMeansNone) {
  TestServer ts;
  ts.Route("GET", "/late", [](HttpServerRequest& r, HttpResponseWriter& w) {
    r.ctx.WaitFor(300ms);
    w.Reply(200, "text/plain", "late");
  });
  HttpClient client({.header_timeout = 50ms});
  auto r1 = client.Do(Context::Background(), {.url = ts.Url("/late")});
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(ErrHttpTimeout()));
  auto r2 = client.Do(Context::Background(),
                      {.url = ts.Url("/late"), .header_timeout = Duration::zero()});
  ASSERT_TRUE(r2) << r2.error().Message();
}

TEST(HttpClient, CancellationEndsABlockedTransfer) {
  TestServer ts;
  // Never answers on its own; sends headers and one chunk first in "stream" mode.
  ts.Route("GET", "/hang/{mode}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    if (r.Param("mode") == "stream") {
      (void)w.Write("first");
      (void)w.Flush();
    }
    r.ctx.WaitFor(30s);
  });
  HttpClient client;
  for (const char* mode : {"head", "stream"}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    std::string got;
    auto resp = client.Stream(ctx, {.url = ts.Url(std::string("/hang/") + mode)},
                              {.on_chunk = [&](std::string_view c) -> Result<void> {
                                got += c;
                                return Ok();
                              }});
    ASSERT_FALSE(resp) << mode;
    EXPECT_TRUE(resp.error().Is(ErrCanceled())) << resp.error().Message();
    EXPECT_LT(Since(start), 2s) << mode;
    if (std::string_view(mode) == "stream") {
      EXPECT_EQ(got, "first");
    }
  }
  // A deadline on the context works the same way, and so does a context already done.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto resp = client.Do(ctx, {.url = ts.Url("/hang/head")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded()));
  auto [done, cancel2] = WithCancel(Context::Background());
  cancel2();
  EXPECT_TRUE(client.Do(done, {.url = ts.Url("/hang/head")}).error().Is(ErrCanceled()));
}

TEST(HttpClient, SizeCaps) {
  TestServer ts;
  ts.Route("GET", "/bytes/{n}/{mode}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    std::string body(std::stoul(r.Param("n")), 'x');
    if (r.Param("mode") == "chunked") {
      (void)w.Write(body.substr(0, body.size() / 2));
      (void)w.Flush();
      (void)w.Write(body.substr(body.size() / 2));
      return;
    }
    w.Reply(200, "text/plain", body);
  });
  HttpClient client({.max_request_bytes = 100, .max_response_bytes = 1000});
  struct Case {
    std::string path;
    std::optional<size_t> cap;
    bool stream;
    bool ok;
  };
  const Case cases[] = {
      {"/bytes/1000/length", std::nullopt, false, true},
      {"/bytes/1001/length", std::nullopt, false, false},
      {"/bytes/1001/chunked", std::nullopt, false, false},
      {"/bytes/5000/chunked", 5000, false, true},
      {"/bytes/5000/chunked", std::nullopt, true, true},  // streams are not capped by default
      {"/bytes/5000/chunked", 4999, true, false},
  };
  for (const auto& tc : cases) {
    HttpRequest req{.url = ts.Url(tc.path), .max_response_bytes = tc.cap};
    size_t got = 0;
    auto resp = tc.stream ? client.Stream(Context::Background(), req,
                                          {.on_chunk = [&](std::string_view c) -> Result<void> {
                                            got += c.size();
                                            return Ok();
                                          }})
                          : client.Do(Context::Background(), req);
    EXPECT_EQ(resp.has_value(), tc.ok) << tc.path << " cap " << tc.cap.value_or(0);
    if (!resp) {
      EXPECT_TRUE(resp.error().Is(ErrHttpTooLarge())) << resp.error().Message();
      EXPECT_NE(resp.error().Message().find("exceeds the limit"), std::string::npos);
    }
  }
  auto big = client.Do(Context::Background(),
                       {.method = "POST", .url = ts.Url("/x"), .body = std::string(101, 'b')});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrHttpTooLarge()));
}

TEST(HttpClient, Redirects) {
  TestServer other;
  std::mutex mu;
  HttpServerRequest at_other;
  other.Route("", "/landing", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    std::lock_guard lk(mu);
    at_other = r;
    w.Reply(200, "text/plain", "other:" + r.method + ":" + r.body);
  });
  TestServer ts;
  ts.Route("", "/to/{status}/{where}", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    std::string where = r.Param("where") == "other" ? other.Url("/landing") : "/final";
    w.Headers().Set("Location", where);
    w.Reply(std::stoi(r.Param("status")), "text/plain", "moving");
  });
  ts.Route("", "/final", [](HttpServerRequest& r, HttpResponseWriter& w) {
    w.Reply(200, "text/plain",
            "final:" + r.method + ":" + r.body + ":" + r.headers.Get("Authorization"));
  });
  ts.Route("GET", "/loop", [](HttpServerRequest&, HttpResponseWriter& w) {
    w.Headers().Set("Location", "/loop");
    w.Reply(302, "", "");
  });

  static const Error kNo = Error::Sentinel("not there");
  std::vector<HttpRedirect> hops;
  auto allow = [&](const HttpRedirect& r) -> Result<void> {
    hops.push_back(r);
    return Ok();
  };
  auto refuse = [&](const HttpRedirect& r) -> Result<void> {
    hops.push_back(r);
    return kNo;
  };
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    HttpRedirectHook hook;
    int want_status;  // 0: an error
    std::string want_body;
  };
  const Case cases[] = {
      {"not followed without a hook", "GET", "/to/302/final", nullptr, 302, "moving"},
      {"followed with a hook", "GET", "/to/302/final", allow, 200, "final:GET::secret"},
      {"303 turns POST into GET", "POST", "/to/303/final", allow, 200, "final:GET::secret"},
      {"302 turns POST into GET", "POST", "/to/302/final", allow, 200, "final:GET::secret"},
      {"307 keeps method and body", "POST", "/to/307/final", allow, 200,
       "final:POST:payload:secret"},
      {"308 keeps method and body", "PUT", "/to/308/final", allow, 200, "final:PUT:payload:secret"},
      {"hook refuses", "GET", "/to/301/final", refuse, 0, ""},
      {"other origin", "GET", "/to/302/other", allow, 200, "other:GET:"},
      {"loop stops", "GET", "/loop", allow, 0, ""},
  };
  HttpClient client;
  for (const auto& tc : cases) {
    hops.clear();
    HttpRequest req{.method = tc.method,
                    .url = ts.Url(tc.path),
                    .headers = {{"Authorization", "secret"}},
                    .body = tc.method == "GET" ? "" : "payload",
                    .redirect = tc.hook,
                    .max_redirects = 3};
    auto resp = client.Do(Context::Background(), req);
    if (tc.want_status == 0) {
      ASSERT_FALSE(resp) << tc.name;
      EXPECT_TRUE(resp.error().Message().starts_with("http: ")) << resp.error().Message();
      continue;
    }
    ASSERT_TRUE(resp) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, tc.want_status) << tc.name;
    EXPECT_EQ(resp->body, tc.want_body) << tc.name;
  }

  // The hook sees each hop; a refusal keeps its error as the cause.
  hops.clear();
  auto refused =
      client.Do(Context::Background(), {.url = ts.Url("/to/301/final"), .redirect = refuse});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kNo));
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].status, 301);
  EXPECT_EQ(hops[0].from, ts.Url("/to/301/final"));
  EXPECT_EQ(hops[0].to, ts.Url("/final"));
  EXPECT_EQ(hops[0].hop, 1);

  hops.clear();
  auto looped = client.Do(Context::Background(),
                          {.url = ts.Url("/loop"), .redirect = allow, .max_redirects = 3});
  ASSERT_FALSE(looped);
  EXPECT_EQ(hops.size(), 3u);
  EXPECT_NE(looped.error().Message().find("stopped after 3 redirects"), std::string::npos);

  // Credentials do not follow to another origin.
  std::lock_guard lk(mu);
  EXPECT_FALSE(at_other.headers.Has("Authorization"));
}

TEST(HttpClient, StreamCallbacks) {
  TestServer ts;
  ts.Route("GET", "/sse", [](HttpServerRequest&, HttpResponseWriter& w) {
    w.SetStatus(202);
    if (!StartSse(w)) return;
    for (int i = 0; i < 3; ++i) {
      if (!WriteSse(w, {.event = "tick", .data = std::to_string(i)})) return;  // the reader stopped
    }
  });
  HttpClient client;
  std::vector<std::string> log;
  std::vector<SseEvent> events;
  SseParser parser([&](SseEvent e) -> Result<void> {
    events.push_back(std::move(e));
    return Ok();
  });
  HttpStreamCallbacks cbs{
      .on_head = [&](const HttpResponse& head) -> Result<void> {
        log.push_back(fmt::format("head {} {}", head.status, head.headers.Get("Content-Type")));
        return Ok();
      },
      .on_chunk = [&](std::string_view c) -> Result<void> { return parser.Feed(c); },
  };
  auto resp = client.Stream(Context::Background(), {.url = ts.Url("/sse")}, cbs);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(log, std::vector<std::string>{"head 202 text/event-stream"});
  ASSERT_TRUE(parser.Finish());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (SseEvent{.event = "tick", .data = "2"}));

  // Stopping early is a success; any other callback error comes back unchanged.
  static const Error kMine = Error::Sentinel("mine");
  for (bool stop : {true, false}) {
    int chunks = 0;
    auto r = client.Stream(Context::Background(), {.url = ts.Url("/sse")},
                           {.on_chunk = [&](std::string_view) -> Result<void> {
                             ++chunks;
                             return stop ? ErrHttpStopped() : kMine;
                           }});
    EXPECT_EQ(chunks, 1);
    if (stop) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kMine);
    }
  }
  auto refused =
      client.Stream(Context::Background(), {.url = ts.Url("/sse")},
                    {.on_head = [&](const HttpResponse&) -> Result<void> { return kMine; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMine);
}

// The body read through Open until its end or its first failure.
std::pair<std::string, std::optional<Error>> ReadBody(HttpBody& body) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = body.Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, std::nullopt};
    out.append(buf, *n);
  }
}

TEST(HttpClient, OpenedBodyIsPulledByTheReader) {
  TestServer ts;
  std::atomic<bool> go{false};
  ts.Route("POST", "/sse", [&](HttpServerRequest& r, HttpResponseWriter& w) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("first:" + r.body + "\n");
    (void)w.Flush();
    while (!go && !r.ctx.WaitFor(5ms)) {
    }
    (void)w.Write("second\n");
  });
  ts.Route("POST", "/moved", [](HttpServerRequest&, HttpResponseWriter& w) {
    w.Headers().Set("Location", "/sse");
    w.Reply(307, "text/plain", "moving on");
  });
  ts.Route("GET", "/hang", [](HttpServerRequest& r, HttpResponseWriter& w) {
    (void)w.Write("x");
    (void)w.Flush();
    r.ctx.WaitFor(30s);
  });
  HttpClient client;
  // The head comes back while the body is still open; a followed redirect's body is dropped.
  auto resp = client.Open(Context::Background(),
                          {.method = "POST",
                           .url = ts.Url("/moved"),
                           .body = "hi",
                           .redirect = [](HttpRedirect&) -> Result<void> { return Ok(); }});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, ts.Url("/sse"));
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[64];
  auto n = resp->body.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "first:hi\n");
  go = true;
  auto [rest, err] = ReadBody(resp->body);
  EXPECT_EQ(rest, "second\n");
  EXPECT_FALSE(err) << err->Message();
  EXPECT_EQ(*resp->body.Read(buf), 0u);  // the end stays

  // Close from another thread and a cancelled context both end a blocked Read at once.
  for (const char* how : {"close", "cancel"}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto hang = client.Open(ctx, {.url = ts.Url("/hang")});
    ASSERT_TRUE(hang) << hang.error().Message();
    std::jthread stopper([&, how] {
      std::this_thread::sleep_for(100ms);
      if (std::string_view(how) == "close") {
        hang->body.Close();
        hang->body.Close();
      } else {
        cancel();
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto [got, end] = ReadBody(hang->body);
    EXPECT_LT(Since(start), 1s) << how;
    EXPECT_EQ(got, "x") << how;
    ASSERT_TRUE(end) << how;
    EXPECT_TRUE(end->Is(std::string_view(how) == "close" ? ErrHttpStopped() : ErrCanceled()))
        << end->Message();
  }
}

TEST(HttpClient, OpenedBodyIdleTimeCountsOnlyWhileTheReaderWaits) {
  TestServer ts;
  ts.Route("GET", "/two", [](HttpServerRequest& r, HttpResponseWriter& w) {
    (void)w.Write("a");
    (void)w.Flush();
    if (r.ctx.WaitFor(400ms)) return;
    (void)w.Write("b");
    (void)w.Flush();
    r.ctx.WaitFor(30s);
  });
  HttpClient client({.idle_timeout = 250ms});
  auto resp = client.Open(Context::Background(), {.url = ts.Url("/two")});
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[8];
  auto n = resp->body.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "a");
  // A slow reader is no silent peer: "b" comes 100 ms after the reader is back.
  std::this_thread::sleep_for(300ms);
  auto [rest, err] = ReadBody(resp->body);
  EXPECT_EQ(rest, "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrHttpTimeout())) << err->Message();
}

// The transfer waits on the sockets curl names and on a wake-up of its own; each way a body
// can end must reach the reader, whether it is waiting or not.
TEST(HttpClient, OpenedBodyEndsHoweverItsTransferEnds) {
  TestServer ts;
  ts.Route("GET", "/torn", [](HttpServerRequest& r, HttpResponseWriter& w) {
    (void)w.Write("a");
    (void)w.Flush();
    if (r.ctx.WaitFor(50ms)) return;
    (void)w.Write("b");
    (void)w.Flush();
    w.Abort();
  });
  ts.Route("GET", "/silent", [](HttpServerRequest& r, HttpResponseWriter& w) {
    (void)w.Flush();  // the head alone
    r.ctx.WaitFor(30s);
  });
  HttpClient client;

  // The peer drops the connection mid-body: what came is read, then a failure, not an end.
  auto torn = client.Open(Context::Background(), {.url = ts.Url("/torn")});
  ASSERT_TRUE(torn) << torn.error().Message();
  auto [got, err] = ReadBody(torn->body);
  EXPECT_EQ(got, "ab");
  EXPECT_TRUE(err);

  // Closed while the reader waits for a first byte, and closed before any read.
  for (bool waiting : {true, false}) {
    auto silent = client.Open(Context::Background(), {.url = ts.Url("/silent")});
    ASSERT_TRUE(silent) << silent.error().Message();
    std::jthread closer;
    if (waiting) {
      closer = std::jthread([&] {
        std::this_thread::sleep_for(50ms);
        silent->body.Close();
      });
    } else {
      silent->body.Close();
    }
    auto start = std::chrono::steady_clock::now();
    auto [none, end] = ReadBody(silent->body);
    EXPECT_LT(Since(start), 500ms) << waiting;
    EXPECT_EQ(none, "");
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Is(ErrHttpStopped())) << end->Message();
  }

  // The pooled connections of those transfers do not confuse the next one.
  auto again = client.Do(Context::Background(), {.url = ts.Url("/torn")});
  EXPECT_FALSE(again) << "a torn body is an error";
  auto fine = client.Open(Context::Background(), {.url = ts.Url("/silent")});
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(fine->status, 200);
}

// Idle pooled connections that the server has since closed are noticed, not waited on.
TEST(HttpClient, ServerClosingPooledConnections) {
  TestServer ts({.idle_timeout = 50ms});
  ts.Route("GET", "/",
           [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "ok"); });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(Context::Background(), {.url = ts.Url("/")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_LT(Since(start), 500ms);
    std::this_thread::sleep_for(150ms);  // the server drops the connection meanwhile
  }
}

TEST(HttpClient, ManyOpenedBodiesAtOnce) {
  TestServer ts;
  ts.Route("GET", "/count/{n}", [](HttpServerRequest& r, HttpResponseWriter& w) {
    for (int i = 0; i < 20; ++i) {
      (void)w.Write(r.Param("n") + ":" + std::to_string(i) + "\n");
      (void)w.Flush();
      if (r.ctx.WaitFor(2ms)) return;
    }
  });
  HttpClient client;
  constexpr int kStreams = 32;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kStreams; ++t) {
      threads.emplace_back([&, t] {
        auto resp =
            client.Open(Context::Background(), {.url = ts.Url("/count/" + std::to_string(t))});
        if (!resp) return;
        auto [got, err] = ReadBody(resp->body);
        std::string want;
        for (int i = 0; i < 20; ++i) want += std::to_string(t) + ":" + std::to_string(i) + "\n";
        if (!err && got == want) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), kStreams);
}

TEST(HttpClient, RefusesWhatCouldSplitTheRequest) {
  HttpClient client;
  const HttpRequest cases[] = {
      {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "b\r\nX-Injected: 1"}}},
      {.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}},
      {.method = "GET /x HTTP/1.1\r\n", .url = "http://127.0.0.1:1/"},
  };
  for (const auto& req : cases) {
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("http: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(": invalid"), std::string::npos) << r.error().Message();
  }
  // Only http and https.
  auto file = client.Do(Context::Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Message().starts_with("http: GET file:///etc/passwd: "))
      << file.error().Message();
}

TEST(HttpClient, ErrorsNameTheRequestWithoutSecrets) {
  uint16_t port;
  {
    TestServer ts;
    port = ts.server->Port();
  }  // nothing listens there now
  HttpClient client;
  auto r =
      client.Do(Context::Background(),
                {.url = fmt::format("http://user:pw@127.0.0.1:{}/v1/x?key=secret#frag", port)});
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_TRUE(msg.starts_with(fmt::format("http: GET http://127.0.0.1:{}/v1/x: ", port))) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
}

TEST(HttpClient, PinnedNamesReachOnlyTheirAddresses) {
  // Both servers listen on 127.0.0.2, where "localhost" never resolves.
  TestServer b({.address = "127.0.0.2"});
  b.Route("GET", "/landing",
          [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "b"); });
  TestServer a({.address = "127.0.0.2"});
  const int port_a = a.server->Port();
  const int port_b = b.server->Port();
  a.Route("GET", "/a",
          [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "a"); });
  a.Route("GET", "/to-b", [&](HttpServerRequest&, HttpResponseWriter& w) {
    w.Headers().Set("Location", fmt::format("http://localhost:{}/landing", port_b));
    w.Reply(302, "", "");
  });
  const HttpPin pin_a{"localhost", port_a, {"127.0.0.2"}};
  const HttpPin pin_b{"LocalHost", port_b, {"::1", "127.0.0.2"}};
  HttpClient client;

  auto pinned = client.Do(Context::Background(),
                          {.url = fmt::format("http://localhost:{}/a", port_a), .pins = {pin_a}});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->body, "a");
  // The pin ends with its request: the same client resolves the name again.
  EXPECT_FALSE(
      client.Do(Context::Background(), {.url = fmt::format("http://localhost:{}/a", port_a)}));

  struct Case {
    const char* name;
    bool hook_pins;
    bool ok;
  };
  for (const Case& tc :
       {Case{"hook pins the next host", true, true}, Case{"next host unpinned", false, false}}) {
    HttpRequest req{.url = fmt::format("http://localhost:{}/to-b", port_a),
                    .redirect = [&](HttpRedirect& r) -> Result<void> {
                      if (tc.hook_pins) r.pins.push_back(pin_b);
                      return Ok();
                    },
                    .pins = {pin_a}};
    auto resp = client.Do(Context::Background(), req);
    ASSERT_EQ(resp.has_value(), tc.ok) << tc.name;
    if (resp) {
      EXPECT_EQ(resp->body, "b") << tc.name;
    }
  }

  // curl would skip a malformed entry and fall back to DNS, so such pins are refused.
  const HttpPin bad_pins[] = {
      {"", port_a, {"127.0.0.2"}},
      {"local:host", port_a, {"127.0.0.2"}},
      {"localhost", 0, {"127.0.0.2"}},
      {"localhost", port_a, {}},
      {"localhost", port_a, {"127.0.0.2", "example.com"}},
  };
  for (const HttpPin& bad : bad_pins) {
    auto r = client.Do(Context::Background(),
                       {.url = fmt::format("http://localhost:{}/a", port_a), .pins = {bad}});
    ASSERT_FALSE(r) << bad.host;
    EXPECT_TRUE(r.error().Message().starts_with("http: invalid pin for ")) << r.error().Message();
    auto hop =
        client.Do(Context::Background(), {.url = fmt::format("http://localhost:{}/to-b", port_a),
                                          .redirect = [&](HttpRedirect& r) -> Result<void> {
                                            r.pins.push_back(bad);
                                            return Ok();
                                          },
                                          .pins = {pin_a}});
    ASSERT_FALSE(hop) << bad.host;
    EXPECT_NE(hop.error().Message().find("invalid pin for "), std::string::npos)
        << hop.error().Message();
  }
}

TEST(HttpClient, AddressGuardSeesEverySocket) {
  TestServer other;
  other.Route("GET", "/landing",
              [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "o"); });
  TestServer ts;
  ts.Route("GET", "/x",
           [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "x"); });
  ts.Route("GET", "/to-other", [&](HttpServerRequest&, HttpResponseWriter& w) {
    w.Headers().Set("Location", other.Url("/landing"));
    w.Reply(302, "", "");
  });
  HttpClient client;
  // Leaves an idle connection to ts in the client's pool, which a guarded request must not use.
  ASSERT_TRUE(client.Do(Context::Background(), {.url = ts.Url("/x")}));

  static const Error kNo = Error::Sentinel("not this one");
  std::vector<std::string> seen;
  const int refused_port = other.server->Port();
  auto guard = [&](const HttpPeerAddress& a) -> Result<void> {
    seen.push_back(fmt::format("{}:{}", a.ip, a.port));
    if (a.port == refused_port) return kNo;
    return Ok();
  };
  auto allow = [](HttpRedirect&) { return Ok(); };

  auto direct = client.Do(Context::Background(), {.url = ts.Url("/x"), .address_guard = guard});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{ts.server->Address()});

  // The redirect hop opens a socket of its own, and the guard refuses it.
  seen.clear();
  auto hop = client.Do(Context::Background(),
                       {.url = ts.Url("/to-other"), .redirect = allow, .address_guard = guard});
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().Is(kNo));
  EXPECT_TRUE(hop.error().Message().starts_with("http: GET " + other.Url("/landing") + ": "))
      << hop.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{ts.server->Address(), other.server->Address()}));
}

// Sets an environment variable for one test, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, NoProxyConnectsDirectly) {
  TestServer target;
  target.Route("GET", "/x", [](HttpServerRequest&, HttpResponseWriter& w) {
    w.Reply(200, "text/plain", "direct");
  });
  auto proxy = HttpServer::Start(
      {}, [](HttpServerRequest&, HttpResponseWriter& w) { w.Reply(200, "text/plain", "proxy"); });
  ASSERT_TRUE(proxy) << proxy.error().Message();
  ScopedEnv http_proxy("http_proxy", (*proxy)->URL().c_str());
  ScopedEnv no_proxy_lower("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  // A name that is not loopback, so that only the switch keeps the proxy out.
  const int port = target.server->Port();
  HttpClient client;
  for (bool direct : {false, true}) {
    auto r =
        client.Do(Context::Background(), {.url = fmt::format("http://media.example:{}/x", port),
                                          .pins = {{"media.example", port, {"127.0.0.1"}}},
                                          .no_proxy = direct});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, direct ? "direct" : "proxy");
  }
}

// A TLS server on 127.0.0.1 that wants a client certificate. One self-signed certificate plays
// every part: server identity, trusted root and client certificate.
class MutualTlsServer {
 public:
  explicit MutualTlsServer(const std::filesystem::path& dir) {
    cert_file_ = (dir / "cert.pem").string();
    key_file_ = (dir / "key.pem").string();
    std::ofstream(cert_file_) << cert_.CertPem();
    std::ofstream(key_file_) << cert_.KeyPem();

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert_.Cert());
    SSL_CTX_use_PrivateKey(ssl_, cert_.Key());
    SSL_CTX_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_), cert_.Cert());
    // No resumption: every request must show its certificate again.
    SSL_CTX_set_session_cache_mode(ssl_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ssl_, SSL_OP_NO_TICKET);

    // A client that gives up mid-handshake must not kill the test with SIGPIPE on the alert.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MutualTlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ssl_);
  }
  std::string Url() const { return fmt::format("https://127.0.0.1:{}/", port_); }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

 private:
  // One connection at a time, answered with 200 once the handshake passed.
  void Serve() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* s = SSL_new(ssl_);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string_view out =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(s, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(fd);
    }
  }

  // One self-signed certificate plays every part: server, trusted root and client.
  testkit::TestCert cert_{"oru test", "IP:127.0.0.1"};
  SSL_CTX* ssl_ = nullptr;
  std::string cert_file_, key_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, TlsFiles) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "oru-http-tls-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    MutualTlsServer server(dir);
    const std::string cert = server.CertFile(), key = server.KeyFile();
    struct Case {
      const char* name;
      std::string ca, cert, key;
      bool ok;
    };
    const Case cases[] = {
        {"trusted root and client certificate", cert, cert, key, true},
        {"system trust store", "", cert, key, false},
        {"no client certificate", cert, "", "", false},
        {"missing CA file", (dir / "none.pem").string(), cert, key, false},
        {"missing key file", cert, cert, (dir / "none.pem").string(), false},
    };
    HttpClient client;
    for (const Case& tc : cases) {
      auto r = client.Do(Context::Background(), {.url = server.Url(),
                                                 .timeout = 10s,
                                                 .ca_file = tc.ca,
                                                 .client_cert_file = tc.cert,
                                                 .client_key_file = tc.key});
      ASSERT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->body, "ok");
      } else {
        EXPECT_TRUE(r.error().Message().starts_with("http: GET " + server.Url() + ": "))
            << r.error().Message();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(RedactUrl, DropsQueryFragmentAndUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.example/p?q=1#f", "https://a.example/p"},
      {"https://u:p@a.example:8443/p", "https://a.example:8443/p"},
      {"not a url?key=1", "not a url"},
      {"http://u:p@[bad", "http://[bad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;
}

}  // namespace
}  // namespace oru::base
