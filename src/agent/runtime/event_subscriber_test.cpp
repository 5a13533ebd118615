#include "agent/runtime/event_subscriber.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

st::EventEnvelope Transient(const std::string& type, int n = 0) {
  st::EventEnvelope e;
  e.session_id = st::SessionID("s1");
  e.type = st::EventType(type);
  e.id = st::EventID(std::to_string(n));
  e.durability = st::kEventDurabilityTransient;
  return e;
}

class SubscriberTest : public ::testing::Test {
 protected:
  void Append(const std::string& type) {
    (void)sessions_->AppendDurable(base::Context::Background(), st::SessionID("s1"), {}, {}, {},
                                   st::EventType(type), "");
  }
  // Subscriptions end on their own threads: each test drains its queue to the close, after
  // which nothing touches the bus or the clock any more.
  // Busy-waits (no sleeping) until the condition holds.
  template <typename F>
  static void Spin(F f) {
    for (int i = 0; i < 50'000'000 && !f(); ++i) std::this_thread::yield();
  }

  base::ManualClock clock_{base::TimePoint(std::chrono::seconds(1))};
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  EventBus bus_{&clock_};
  std::shared_ptr<TransientEventBus> port_ = bus_.AsTransientBus();
};

TEST_F(SubscriberTest, MergesReplayLiveAndTransient) {
  Append("turn_started");
  Append("turn_resumed");
  RuntimeEventSubscriber sub(sessions_.get(), port_.get(), &clock_, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = sub.Subscribe(ctx, st::SessionID("s1"), 1).value();
  EXPECT_EQ(q->Receive()->type.String(), "turn_resumed");
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1")).has_value(); });
  bus_.Publish(Transient("model_text_delta"));
  EXPECT_EQ(q->Receive()->type.String(), "model_text_delta");
  Append("turn_completed");
  auto live = q->Receive();
  EXPECT_EQ(live->seq, 3u);
  cancel();
  while (q->Receive()) {
  }
  EXPECT_TRUE(q->Closed());
  Spin([&] { return !bus_.DropStatsFor(st::SessionID("s1")).has_value(); });
  EXPECT_FALSE(bus_.DropStatsFor(st::SessionID("s1")).has_value());
}

TEST_F(SubscriberTest, StalledReaderLosesTransientButNotDurableEvents) {
  RuntimeEventSubscriber sub(sessions_.get(), port_.get(), &clock_, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = sub.Subscribe(ctx, st::SessionID("s1"), 0).value();
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1")).has_value(); });
  for (int i = 0; i < 1024; ++i) bus_.Publish(Transient("model_text_delta", i));
  Spin([&] { return q->Size() == kMergedQueueSize; });
  bus_.Publish(Transient("model_text_delta", 2000));
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1"))->dropped == 1; });
  EXPECT_EQ(bus_.DropStatsFor(st::SessionID("s1"))->dropped, 1u);
  bus_.Publish(Transient("turn_completed", 3000));
  clock_.WaitForPending(1);
  clock_.Advance(kMustDeliverWait);
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1"))->must_deliver_dropped == 1; });
  EXPECT_EQ(bus_.DropStatsFor(st::SessionID("s1"))->must_deliver_dropped, 1u);

  for (int i = 0; i < 5; ++i) Append("turn_resumed");
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(q->Receive()->durability, st::kEventDurabilityTransient);
  for (uint64_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(q->Receive()->seq, seq);
  cancel();
  while (q->Receive()) {
  }
}

// A durable feed that passes on only what the test hands it, as a store feed running late does;
// like the store's, it closes when the subscriber's context ends.
class LateFeedSessions : public FakeSessions {
 public:
  base::Result<EventQueue> SubscribeDurable(const base::Context& ctx,
                                            const st::EventCursor&) override {
    closing = std::make_shared<base::CancelRegistration>(ctx.OnCancel([f = feed] { f->Close(); }));
    return feed;
  }
  EventQueue feed = std::make_shared<base::Channel<st::EventEnvelope>>(100);
  std::shared_ptr<base::CancelRegistration> closing;
};

TEST_F(SubscriberTest, TransientEventsKeepTheirPlaceAmongDurableOnes) {
  auto sessions = std::make_shared<LateFeedSessions>();
  RuntimeEventSubscriber sub(sessions.get(), port_.get(), &clock_, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = sub.Subscribe(ctx, st::SessionID("s1"), 0).value();
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1")).has_value(); });
  auto append = [&](const std::string& type) {
    return sessions->AppendDurable(ctx, st::SessionID("s1"), {}, {}, {}, st::EventType(type), "")
        .value();
  };
  std::vector<std::string> got;
  auto take = [&] {
    auto e = q->Receive();
    got.push_back(e->type.String() + "/" + (e->seq ? std::to_string(e->seq) : e->id.String()));
    return e;
  };

  auto started = append("cycle_started");
  bus_.Publish(Transient("model_text_delta", 1));
  bus_.Publish(Transient("model_text_delta", 2));
  auto node = append("node_created");
  bus_.Publish(Transient("model_text_delta", 3));
  // The deltas have every chance to overtake the durable events the feed has not passed on.
  for (int i = 0; i < 100'000 && q->Size() == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(q->Size(), 0u);
  ASSERT_TRUE(sessions->feed->Send(ctx, started));
  ASSERT_TRUE(sessions->feed->Send(ctx, node));
  for (int i = 0; i < 5; ++i) {
    auto e = take();
    // The bus's mark never reaches the reader.
    if (e->durability == st::kEventDurabilityTransient) {
      EXPECT_EQ(e->seq, 0u);
    }
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"cycle_started/1", "model_text_delta/1", "model_text_delta/2",
                                      "node_created/2", "model_text_delta/3"}));

  // Once the durable feed has ended nothing holds transient events back.
  append("turn_completed");
  bus_.Publish(Transient("model_text_delta", 4));
  sessions->feed->Close();
  EXPECT_EQ(take()->id.String(), "4");
  cancel();
  while (q->Receive()) {
  }
}

TEST_F(SubscriberTest, SourcesMayBeMissingOrFail) {
  auto bg = base::Context::Background();
  sessions_->FailSubscribe();
  RuntimeEventSubscriber failing(sessions_.get(), port_.get(), &clock_, {});
  EXPECT_EQ(failing.Subscribe(bg, st::SessionID("s1"), 0).error().Message(),
            "session cannot be opened");
  EXPECT_TRUE(bus_.GetDropStats().empty());

  RuntimeEventSubscriber transient_only(nullptr, port_.get(), &clock_, {});
  auto [ctx, cancel] = base::WithCancel(bg);
  auto q = transient_only.Subscribe(ctx, st::SessionID("s1"), 0).value();
  Spin([&] { return bus_.DropStatsFor(st::SessionID("s1")).has_value(); });
  bus_.Publish(Transient("budget_updated"));
  EXPECT_EQ(q->Receive()->type.String(), "budget_updated");
  cancel();
  EXPECT_FALSE(q->Receive().has_value());  // closed once the bus subscription is gone

  RuntimeEventSubscriber none(nullptr, nullptr, &clock_, {});
  auto [ctx2, cancel2] = base::WithCancel(bg);
  auto empty = none.Subscribe(ctx2, st::SessionID("s1"), 0).value();
  cancel2();
  EXPECT_FALSE(empty->Receive().has_value());
}

}  // namespace
}  // namespace oru::agent::runtime::testing
