#include <future>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/http_server.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {
namespace {

using namespace std::chrono_literals;

struct Server {
  std::unique_ptr<base::HttpServer> server;
  explicit Server(base::HttpHandler handler) {
    auto s = base::HttpServer::Start({}, std::move(handler));
    if (!s) ADD_FAILURE() << s.error().Message();
    if (s) server = std::move(*s);
  }
  base::HttpRequest Get(std::string path = "/") const {
    base::HttpRequest req;
    req.url = server->URL() + path;
    return req;
  }
};

std::pair<std::string, base::Error> ReadAll(ReadCloser& body) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = body.Read(buf);
    if (!n) return {out, n.error()};
    out.append(buf, *n);
  }
}

auto Client() { return std::make_shared<base::HttpClient>(); }

TEST(OpenStreamTest, ReturnsAtTheHeadWhileTheBodyStillFlows) {
  base::Channel<int> go(1);
  Server srv([&](base::HttpServerRequest&, base::HttpResponseWriter& w) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("first\n");
    (void)w.Flush();
    go.Receive();
    (void)w.Write("second\n");
  });
  auto resp = OpenStream(base::Context::Background(), Client(), srv.Get());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[64];
  auto n = resp->body->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "first\n");
  go.Send(1);
  auto [rest, err] = ReadAll(*resp->body);
  EXPECT_EQ(rest, "second\n");
  EXPECT_TRUE(err.Is(ErrEOF())) << err.Message();
}

TEST(OpenStreamTest, PausesAreLeftToTheWatchdog) {
  Server srv([&](base::HttpServerRequest& r, base::HttpResponseWriter& w) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("first\n");
    (void)w.Flush();
    r.ctx.WaitFor(300ms);
    (void)w.Write("second\n");
  });
  // A client whose own idle limit would cut the pause.
  auto client = std::make_shared<base::HttpClient>(base::HttpClientOptions{.idle_timeout = 100ms});
  auto resp = OpenStream(base::Context::Background(), client, srv.Get());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  auto [body, err] = ReadAll(*resp->body);
  EXPECT_EQ(body, "first\nsecond\n");
  EXPECT_TRUE(err.Is(ErrEOF())) << err.Message();
}

TEST(OpenStreamTest, ErrorStatusIsAResponse) {
  Server srv([](base::HttpServerRequest&, base::HttpResponseWriter& w) {
    w.Reply(503, "application/json", R"({"error":"busy"})");
  });
  auto resp = OpenStream(base::Context::Background(), Client(), srv.Get());
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 503);
  auto [body, err] = ReadAll(*resp->body);
  EXPECT_EQ(body, R"({"error":"busy"})");
}

TEST(OpenStreamTest, ExchangeFailuresAreMarkedNetworkErrors) {
  uint16_t port;
  {
    Server gone([](base::HttpServerRequest&, base::HttpResponseWriter&) {});
    port = gone.server->Port();
  }
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = OpenStream(base::Context::Background(), Client(), req);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(AsNetworkError(refused.error()), nullptr) << refused.error().Message();
  EXPECT_FALSE(AsNetworkError(refused.error())->timeout);

  Server slow([](base::HttpServerRequest& r, base::HttpResponseWriter&) { r.ctx.WaitFor(10s); });
  req = slow.Get();
  req.header_timeout = 50ms;
  auto late = OpenStream(base::Context::Background(), Client(), req);
  ASSERT_FALSE(late.has_value());
  ASSERT_NE(AsNetworkError(late.error()), nullptr) << late.error().Message();
  EXPECT_TRUE(AsNetworkError(late.error())->timeout);
}

TEST(OpenStreamTest, TornBodyIsANetworkError) {
  Server srv([](base::HttpServerRequest&, base::HttpResponseWriter& w) {
    (void)w.Write("partial");
    (void)w.Flush();
    w.Abort();
  });
  auto resp = OpenStream(base::Context::Background(), Client(), srv.Get());
  ASSERT_TRUE(resp.has_value());
  auto [body, err] = ReadAll(*resp->body);
  EXPECT_EQ(body, "partial");
  EXPECT_FALSE(err.Is(ErrEOF()));
  EXPECT_NE(AsNetworkError(err), nullptr) << err.Message();
}

TEST(OpenStreamTest, CloseAndCancelEndABlockedRead) {
  Server srv([](base::HttpServerRequest& r, base::HttpResponseWriter& w) {
    (void)w.Write("x");
    (void)w.Flush();
    r.ctx.WaitFor(30s);
  });
  {
    auto resp = OpenStream(base::Context::Background(), Client(), srv.Get());
    ASSERT_TRUE(resp.has_value());
    char buf[8];
    ASSERT_TRUE(resp->body->Read(buf).has_value());
    auto pending = std::async(std::launch::async, [&] { return resp->body->Read(buf); });
    ASSERT_TRUE(resp->body->Close().has_value());
    auto n = pending.get();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrClosedPipe()));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto resp = OpenStream(ctx, Client(), srv.Get());
    ASSERT_TRUE(resp.has_value());
    char buf[8];
    ASSERT_TRUE(resp->body->Read(buf).has_value());
    cancel();
    auto n = resp->body->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(AsNetworkError(n.error()), nullptr) << "a cancelled call is not a network fault";
    EXPECT_NE(n.error().Message().find("context canceled"), std::string::npos)
        << n.error().Message();
  }
}

}  // namespace
}  // namespace oru::model::provider::transport
