#include "model/provider/transport/transport.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "base/sse.h"

namespace oru::model::provider::transport {
namespace {

using namespace std::chrono_literals;

// An inner body whose bytes and end the test hands over while it runs; Read blocks until then.
class ScriptedBody : public ReadCloser {
 public:
  void Push(std::string bytes) {
    std::lock_guard lk(mu_);
    items_.emplace_back(std::move(bytes));
    cv_.notify_all();
  }
  void End(base::Error err) {
    std::lock_guard lk(mu_);
    items_.emplace_back(std::move(err));
    cv_.notify_all();
  }
  base::Result<size_t> Read(std::span<char> dst) override {
    std::unique_lock lk(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --blocked_;
    if (closed_) return ErrClosedPipe();
    if (auto* err = std::get_if<base::Error>(&items_.front())) return *err;
    std::string& s = std::get<std::string>(items_.front());
    size_t n = std::min(dst.size(), s.size());
    std::copy_n(s.data(), n, dst.data());
    s.erase(0, n);
    if (s.empty()) items_.pop_front();
    return n;
  }
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return base::Ok();
  }
  // Waits until a Read is blocked for want of data.
  void WaitBlocked() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return blocked_ > 0 && items_.empty(); });
  }
  void WaitClosed() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closes_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::string, base::Error>> items_;
  int blocked_ = 0;
  bool closed_ = false;
  int closes_ = 0;
};

// Collects everything a reader yields until its first error, reading n bytes at a time.
std::pair<std::string, base::Error> Drain(ReadCloser& r, size_t n = 7) {
  std::string out;
  std::string buf(n, '\0');
  while (true) {
    auto got = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!got) return {out, got.error()};
    out.append(buf.data(), *got);
  }
}

std::unique_ptr<ScriptedBody> BodyOf(std::string bytes) {
  auto b = std::make_unique<ScriptedBody>();
  b->Push(std::move(bytes));
  b->End(ErrEOF());
  return b;
}

TEST(SanitizerTest, DropsCommentsAndEmptyEvents) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"comment and blank before data", ": keep-alive\n\ndata: {}\n\n", "data: {}\n\n"},
      {"event without data joins the next", "event: ping\n\ndata: 1\n\n",
       "event: ping\ndata: 1\n\n"},
      {"carriage returns stay", ": c\r\n\r\ndata: {}\r\n\r\n", "data: {}\r\n\r\n"},
      {"blank data payload is not data", "data:   \n\ndata: 1\n\n", "data:   \ndata: 1\n\n"},
      {"id and retry pass", "id: 3\nretry: 10\ndata: x\n\n", "id: 3\nretry: 10\ndata: x\n\n"},
      {"only keep-alives", ":a\n\n:b\n\n\n", ""},
      {"last line without line feed", "data: 1\n\ndata: 2", "data: 1\n\ndata: 2"},
  };
  for (const auto& c : cases) {
    for (size_t n : {1, 3, 4096}) {
      sseSanitizerReadCloser s(BodyOf(c.in));
      auto [out, err] = Drain(s, n);
      EXPECT_EQ(out, c.want) << c.name << " (reads of " << n << ")";
      EXPECT_TRUE(err.Is(ErrEOF())) << c.name << ": " << err.Message();
    }
  }
}

TEST(SanitizerTest, InnerErrorComesAfterSanitisedBytes) {
  auto body = std::make_unique<ScriptedBody>();
  body->Push("data: 1\n\n: ping\ndata: 2\n");
  body->End(base::Error::New("connection reset"));
  sseSanitizerReadCloser s(std::move(body));
  auto [out, err] = Drain(s);
  EXPECT_EQ(out, "data: 1\n\ndata: 2\n");
  EXPECT_EQ(err.Message(), "connection reset");
}

TEST(SanitizerTest, OverlongLineFails) {
  std::string line = "data: " + std::string(kMaxLineBytes + 1, 'x') + "\n\n";
  sseSanitizerReadCloser s(BodyOf(line));
  auto [out, err] = Drain(s, 1 << 16);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(err.Is(base::ErrSseLineTooLong())) << err.Message();

  // A line of exactly the limit still passes.
  std::string fits = "data: " + std::string(kMaxLineBytes - 7, 'x') + "\n";
  sseSanitizerReadCloser ok(BodyOf(fits + "\n"));
  auto [out2, err2] = Drain(ok, 1 << 16);
  EXPECT_EQ(out2.size(), fits.size() + 1);
  EXPECT_TRUE(err2.Is(ErrEOF()));
}

class WatchdogTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::TimePoint{} + 1000h};
};

TEST_F(WatchdogTest, PassesBytesAndTheEnd) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  body->Push("hello ");
  body->Push("world");
  body->End(ErrEOF());
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  auto [out, err] = Drain(*w);
  EXPECT_EQ(out, "hello world");
  EXPECT_TRUE(err.Is(ErrEOF()));
  inner->WaitClosed();  // the end of the body releases it at once
  char buf[4];
  auto again = w->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrEOF()));
}

TEST_F(WatchdogTest, StallEndsWithIdleTimeout) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  clock_.Advance(5min);  // nobody reading: no stall
  auto reader = std::async(std::launch::async, [&] { return Drain(*w); });
  inner->WaitBlocked();
  clock_.Advance(119s);
  clock_.Advance(1s);
  auto [out, err] = reader.get();
  EXPECT_TRUE(out.empty());
  const auto* idle = err.As<IdleTimeoutError>();
  ASSERT_NE(idle, nullptr) << err.Message();
  EXPECT_EQ(idle->window, 2min);
  EXPECT_EQ(err.Message(), "provider stream stalled: no bytes for 2m0s");
  ASSERT_NE(AsNetworkError(err), nullptr);
  EXPECT_TRUE(AsNetworkError(err)->timeout);
}

TEST_F(WatchdogTest, SteadyTrickleStillHitsTheTotalBudget) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  char buf[16];
  for (int i = 0; i < 179; ++i) {
    clock_.Advance(5s);
    inner->Push("d");
    auto n = w->Read(buf);
    ASSERT_TRUE(n.has_value()) << "tick " << i << ": " << n.error().Message();
  }
  clock_.Advance(5s);  // 900 s since the start
  auto n = w->Read(buf);
  ASSERT_FALSE(n.has_value());
  ASSERT_NE(n.error().As<StreamTotalTimeoutError>(), nullptr) << n.error().Message();
  EXPECT_EQ(n.error().Message(),
            "provider stream exceeded its 15m0s total budget without finishing");
}

TEST_F(WatchdogTest, SlowConsumerIsNoStall) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  body->Push("a");
  body->Push("bb");
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  char one[1];
  ASSERT_EQ(*w->Read(one), 1u);
  EXPECT_EQ(one[0], 'a');
  ASSERT_EQ(*w->Read(one), 1u);
  clock_.Advance(10min);
  ASSERT_EQ(*w->Read(one), 1u);
  EXPECT_EQ(one[0], 'b');
  inner->End(ErrEOF());
  auto [rest, err] = Drain(*w);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(err.Is(ErrEOF())) << err.Message();
}

TEST_F(WatchdogTest, CloseFromAnotherThreadEndsABlockedRead) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  auto reader = std::async(std::launch::async, [&] { return Drain(*w); });
  inner->WaitBlocked();
  ASSERT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Close().has_value());
  auto [out, err] = reader.get();
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(err.Is(ErrClosedPipe())) << err.Message();
  inner->WaitClosed();
  char buf[4];
  auto n = w->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrClosedPipe()));
}

TEST_F(WatchdogTest, OneIdleTimerPerWindowNotPerRead) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* inner = body.get();
  auto w = newIdleTimeoutReadCloserWithTotal(std::move(body), 2min, kStreamTotalBudget, clock_);
  EXPECT_EQ(clock_.Pending(), 2u);  // idle and total
  char buf[4];
  for (int i = 0; i < 100; ++i) {
    inner->Push("d");
    ASSERT_TRUE(w->Read(buf).has_value());
  }
  EXPECT_EQ(clock_.Pending(), 2u);
  w.reset();
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(WatchdogTest, WrapStreamingBodyWatchesOnlyWithAWindow) {
  auto plain = WrapStreamingBody(BodyOf("data: 1\n\n"), 0s, clock_);
  EXPECT_NE(dynamic_cast<sseSanitizerReadCloser*>(plain.get()), nullptr);
  auto watched = WrapStreamingBody(BodyOf(": x\n\ndata: 1\n\n"), 2min, clock_);
  EXPECT_NE(dynamic_cast<idleTimeoutReadCloser*>(watched.get()), nullptr);
  auto [out, err] = Drain(*watched);
  EXPECT_EQ(out, "data: 1\n\n");
  EXPECT_TRUE(err.Is(ErrEOF()));
}

TEST_F(WatchdogTest, WrapStreamingResponseOnlyForEventStreams) {
  StreamingResponse json;
  json.headers.Set("Content-Type", "application/json");
  json.body = BodyOf("{}");
  ReadCloser* before = json.body.get();
  WrapStreamingResponse(&json, 2min, clock_);
  EXPECT_EQ(json.body.get(), before);

  StreamingResponse sse;
  sse.headers.Set("Content-Type", "text/event-stream; charset=utf-8");
  sse.body = BodyOf("data: 1\n\n");
  before = sse.body.get();
  WrapStreamingResponse(&sse, 2min, clock_);
  EXPECT_NE(sse.body.get(), before);
  EXPECT_NE(dynamic_cast<idleTimeoutReadCloser*>(sse.body.get()), nullptr);

  WrapStreamingResponse(nullptr, 2min, clock_);  // nothing to do
}

}  // namespace
}  // namespace oru::model::provider::transport
