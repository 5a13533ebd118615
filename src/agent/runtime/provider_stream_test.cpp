#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/test_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;

base::Error Retryable(const std::string& code, st::RecoveryAction recovery = st::kRecoveryRetry,
                      int64_t after_ms = 0) {
  auto se = st::NewStructuredError(st::kErrorClassTransient, code, "try later", recovery);
  se.retry_after_ms = after_ms;
  return se.ToError();
}

st::ModelEvent Text(const std::string& t) {
  st::ModelEvent e;
  e.type = st::kModelEventTextDelta;
  e.data.text = t;
  return e;
}

struct Attempt {
  std::optional<base::Error> open_error;
  std::vector<std::pair<st::ModelEvent, std::optional<base::Error>>> events;
};

class ScriptedStream : public st::ModelStream {
 public:
  ScriptedStream(Attempt a, std::atomic<int>* closes) : a_(std::move(a)), closes_(closes) {}
  void Events(const st::ModelEventYield& yield) override {
    for (const auto& [e, err] : a_.events) {
      if (!yield(e, err)) return;
    }
  }
  base::Result<void> Close() override {
    closes_->fetch_add(1);
    return base::Ok();
  }

 private:
  Attempt a_;
  std::atomic<int>* closes_;
};

class ScriptedProvider : public st::Provider {
 public:
  explicit ScriptedProvider(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}
  st::ProviderID ID() const override { return st::ProviderID("p"); }
  std::string Name() const override { return ""; }
  base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                        const st::ModelRequest&) override {
    Attempt a = attempts_.at(std::min<size_t>(calls_++, attempts_.size() - 1));
    if (a.open_error) return *a.open_error;
    return std::unique_ptr<st::ModelStream>(std::make_unique<ScriptedStream>(a, &closes_));
  }
  std::atomic<size_t> calls_{0};
  std::atomic<int> closes_{0};

 private:
  std::vector<Attempt> attempts_;
};

class ProviderStreamTest : public RuntimeTest {
 protected:
  void extra(RuntimeDependencies& d) override { d.transient = bus_.AsTransientBus(); }
  void SetUp() override {
    RuntimeConfig cfg;
    cfg.provider_retry_jitter = 0;
    Make(cfg);
    std::tie(retries_, stop_) = bus_.Subscribe(base::Context::Background(), st::SessionID("s1"));
  }
  void TearDown() override {
    stop_();
    RuntimeTest::TearDown();
  }
  loopServices& Services() { return rt_->AgentFor(st::SessionID("s1")).value()->Loop().Services(); }
  base::Result<std::unique_ptr<st::ModelStream>> Open(
      ScriptedProvider& p, const base::Context& ctx = base::Context::Background()) {
    return Services().openProviderStream(ctx, st::SessionID("s1"), p, st::ModelRequest{});
  }
  std::vector<json> Retries() {
    std::vector<json> out;
    while (auto e = retries_->TryReceive()) out.push_back(json::parse(e->payload.Bytes()));
    return out;
  }

  EventBus bus_{&clock_};
  EventQueue retries_;
  std::function<void()> stop_;
};

TEST_F(ProviderStreamTest, RetriesUntilTheLastAttempt) {
  ScriptedProvider p({Attempt{.open_error = Retryable("provider.rate_limited")}});
  std::optional<base::Result<std::unique_ptr<st::ModelStream>>> got;
  std::thread t([&] { got = Open(p); });
  for (int wait : {1, 2, 4}) {
    clock_.WaitForPending(1);
    clock_.Advance(std::chrono::seconds(wait));
  }
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(p.calls_, 4u);
  auto r = Retries();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["attempt"], 1);
  EXPECT_EQ(r[2]["attempt"], 3);
  EXPECT_EQ(r[2]["max_attempts"], 4);
  EXPECT_EQ(r[1]["delay_ms"], 2000);
  EXPECT_EQ(r[0]["error"], "[transient] provider.rate_limited: try later");
}

TEST_F(ProviderStreamTest, FailedFirstEventIsRetriedBeforeAnythingIsHandedOn) {
  ScriptedProvider p({Attempt{.events = {{st::ModelEvent{}, Retryable("provider.unavailable",
                                                                      st::kRecoveryRefreshRetry)}}},
                      Attempt{.events = {{Text("a"), std::nullopt}, {Text("b"), std::nullopt}}}});
  std::optional<base::Result<std::unique_ptr<st::ModelStream>>> got;
  std::thread t([&] { got = Open(p); });
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(got->has_value());
  std::vector<std::string> texts;
  (**got)->Events([&](const st::ModelEvent& e, const std::optional<base::Error>& err) {
    EXPECT_FALSE(err);
    texts.push_back(e.data.text);
    return true;
  });
  EXPECT_THAT(texts, ElementsAre("a", "b"));
  EXPECT_EQ(Retries().size(), 1u);
  (void)(**got)->Close();
  (void)(**got)->Close();
  EXPECT_EQ(p.closes_.load(), 2);  // one per attempt
}

TEST_F(ProviderStreamTest, ConsumerStopsEarly) {
  ScriptedProvider p({Attempt{.events = {{Text("a"), std::nullopt},
                                         {Text("b"), std::nullopt},
                                         {Text("c"), std::nullopt}}}});
  auto s = Open(p).value();
  int seen = 0;
  s->Events([&](const st::ModelEvent&, const std::optional<base::Error>&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  (void)s->Close();
}

// The stream is read on before anyone consumes it; what was read ahead comes first, in order,
// and what the provider yields after the consumer arrived follows.
TEST_F(ProviderStreamTest, ReadsAheadAndHandsOverInOrder) {
  struct Gated : st::ModelStream {
    std::atomic<int> yielded{0};
    std::atomic<bool> gate{false};
    void Events(const st::ModelEventYield& yield) override {
      for (const char* t : {"a", "b", "c", "d"}) {
        if (std::string_view(t) == "c")
          while (!gate) std::this_thread::yield();
        if (!yield(Text(t), std::nullopt)) return;
        ++yielded;
      }
    }
    base::Result<void> Close() override { return base::Ok(); }
  };
  struct OneStream : st::Provider {
    Gated* stream = nullptr;
    st::ProviderID ID() const override { return st::ProviderID("g"); }
    std::string Name() const override { return "g"; }
    base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                          const st::ModelRequest&) override {
      auto s = std::make_unique<Gated>();
      stream = s.get();
      return std::unique_ptr<st::ModelStream>(std::move(s));
    }
  } p;
  st::ModelRequest req;
  auto s = Services().openProviderStream(base::Context::Background(), st::SessionID("s1"), p, req);
  ASSERT_TRUE(s.has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.stream->yielded < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(p.stream->yielded.load(), 2) << "not read ahead of the consumer";
  std::vector<std::string> texts;
  (*s)->Events([&](const st::ModelEvent& e, const std::optional<base::Error>&) {
    texts.push_back(e.data.text);
    if (e.data.text == "b") p.stream->gate = true;
    return true;
  });
  EXPECT_THAT(texts, ElementsAre("a", "b", "c", "d"));
  (void)(*s)->Close();
}

TEST_F(ProviderStreamTest, NoRetryCases) {
  ScriptedProvider plain({Attempt{.open_error = base::Error::New("dns")}});
  EXPECT_FALSE(Open(plain).has_value());
  ScriptedProvider switching(
      {Attempt{.open_error = Retryable("provider.x", st::kRecoverySwitchModel)}});
  EXPECT_FALSE(Open(switching).has_value());
  ScriptedProvider in_band({Attempt{.events = {{st::ModelEvent{}, base::Error::New("bad")}}}});
  auto s = Open(in_band);
  ASSERT_TRUE(s.has_value());
  std::optional<base::Error> seen;
  (*s)->Events([&](const st::ModelEvent&, const std::optional<base::Error>& err) {
    seen = err;
    return true;
  });
  EXPECT_EQ(seen->Message(), "bad");
  ScriptedProvider empty({Attempt{}});
  EXPECT_TRUE(Open(empty).has_value());
  EXPECT_EQ(plain.calls_ + switching.calls_ + in_band.calls_, 3u);
  EXPECT_TRUE(Retries().empty());

  rt_->UpdateConfig([](RuntimeConfig& c) { c.provider_retry_max_attempts = 0; });
  ScriptedProvider once({Attempt{.open_error = Retryable("provider.timeout")}});
  EXPECT_FALSE(Open(once).has_value());
  EXPECT_EQ(once.calls_, 1u);
}

TEST_F(ProviderStreamTest, ServerDelayWinsOverTheCapAndCancelEndsTheWait) {
  rt_->UpdateConfig([](RuntimeConfig& c) { c.provider_retry_max_delay = std::chrono::seconds(1); });
  ScriptedProvider p(
      {Attempt{.open_error = Retryable("provider.rate_limited", st::kRecoveryRetry, 5000)}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<std::unique_ptr<st::ModelStream>>> got;
  std::thread t([&, ctx = ctx] { got = Open(p, ctx); });
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(p.calls_, 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  clock_.WaitForPending(1);  // the second wait
  EXPECT_EQ(p.calls_, 2u);
  cancel();
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(base::ErrCanceled()));
  EXPECT_EQ(Retries()[0]["delay_ms"], 5000);
}

// A started open goes on while the caller does other work; its failures are retried, and
// their notices published, only once the caller completes it.
TEST_F(ProviderStreamTest, AStartedOpenAnnouncesRetriesOnlyWhenCompleted) {
  ScriptedProvider p({Attempt{.open_error = Retryable("provider.rate_limited")},
                      Attempt{.events = {{Text("a"), std::nullopt}}}});
  st::ModelRequest req;
  auto finish = Services().startProviderStream(base::Context::Background(), st::SessionID("s1"),
                                                p, req);
  while (p.calls_ == 0) std::this_thread::yield();
  // The failed first attempt neither waits nor publishes on its own.
  EXPECT_TRUE(Retries().empty());
  std::optional<base::Result<std::unique_ptr<st::ModelStream>>> got;
  std::thread t([&] { got = finish(); });
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(Retries().size(), 1u);
  EXPECT_EQ(p.calls_, 2u);
}

// Dropped before completion, a started open is called off: the provider's context ends.
TEST_F(ProviderStreamTest, ADroppedOpenIsCalledOff) {
  struct Waiting : st::Provider {
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
    st::ProviderID ID() const override { return st::ProviderID("w"); }
    std::string Name() const override { return "w"; }
    base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context& ctx,
                                                          const st::ModelRequest&) override {
      entered = true;
      ctx.Wait();
      ended = true;
      return *ctx.Err();
    }
  } p;
  st::ModelRequest req;
  {
    auto finish = Services().startProviderStream(base::Context::Background(),
                                                  st::SessionID("s1"), p, req);
    while (!p.entered) std::this_thread::yield();
  }
  EXPECT_TRUE(p.ended);
  EXPECT_TRUE(Retries().empty());
}

// A provider that throws while opening fails the open instead of leaving it waiting.
TEST_F(ProviderStreamTest, AnExceptionInTheProviderFailsTheOpen) {
  struct Throwing : st::Provider {
    st::ProviderID ID() const override { return st::ProviderID("t"); }
    std::string Name() const override { return "t"; }
    base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                          const st::ModelRequest&) override {
      throw std::runtime_error("boom");
    }
  } p;
  st::ModelRequest req;
  auto got = Services().openProviderStream(base::Context::Background(), st::SessionID("s1"), p, req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provider stream failed unexpectedly");
}

}  // namespace
}  // namespace oru::agent::runtime::testing
