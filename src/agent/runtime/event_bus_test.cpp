#include "agent/runtime/event_bus.h"

#include <gtest/gtest.h>

#include <thread>

namespace oru::agent::runtime {
namespace {

st::EventEnvelope Ev(const std::string& session, const std::string& type, int n = 0) {
  st::EventEnvelope e;
  e.session_id = st::SessionID(session);
  e.type = st::EventType(type);
  e.id = st::EventID(std::to_string(n));
  e.durability = st::kEventDurabilityTransient;
  return e;
}

class BusTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::TimePoint(std::chrono::seconds(1))};
  EventBus bus_{&clock_};
  base::Context bg_ = base::Context::Background();
};

TEST_F(BusTest, FullQueueLosesItsOldestOrdinaryEvent) {
  auto [q, cancel] = bus_.Subscribe(bg_, st::SessionID("s"));
  EXPECT_EQ(q->Capacity(), kBusQueueSize);
  bus_.Publish(Ev("s", "approval_requested", 0));
  for (int i = 1; i <= 1024; ++i) bus_.Publish(Ev("s", "model_text_delta", i));
  EXPECT_EQ(q->Size(), 1024u);
  EXPECT_EQ(q->TryReceive()->id.String(), "1");
  EXPECT_EQ(bus_.DropStatsFor(st::SessionID("s"))->dropped, 1u);
  bus_.Publish(Ev("other", "model_text_delta"));  // nobody listens: nothing happens
  cancel();
}

TEST_F(BusTest, MustDeliverWaitsForRoomThenCountsALoss) {
  auto [q, cancel] = bus_.Subscribe(bg_, st::SessionID("s"), 1);
  bus_.Publish(Ev("s", "model_text_delta", 1));
  std::thread publisher([&] { bus_.Publish(Ev("s", "turn_completed", 2)); });
  clock_.WaitForPending(1);
  EXPECT_EQ(q->TryReceive()->id.String(), "1");  // room within the wait
  publisher.join();
  EXPECT_EQ(q->TryReceive()->id.String(), "2");

  bus_.Publish(Ev("s", "model_text_delta", 3));
  std::thread lost([&] { bus_.Publish(Ev("s", "turn_failed", 4)); });
  clock_.WaitForPending(1);
  clock_.Advance(kMustDeliverWait);
  lost.join();
  auto stats = bus_.DropStatsFor(st::SessionID("s"));
  EXPECT_EQ(stats->must_deliver_dropped, 1u);
  EXPECT_EQ(stats->dropped, 0u);
  EXPECT_EQ(q->TryReceive()->id.String(), "3");
  cancel();
}

TEST_F(BusTest, SubscriptionsEndWithTheirContextOrCancel) {
  auto [ctx, end] = base::WithCancel(bg_);
  auto [q1, cancel1] = bus_.Subscribe(ctx, st::SessionID("b"), -5);
  auto [q2, cancel2] = bus_.Subscribe(bg_, st::SessionID("a"));
  EXPECT_EQ(q1->Capacity(), kBusQueueSize);
  bus_.RecordMergeLoss(st::SessionID("b"), true);
  bus_.RecordMergeLoss(st::SessionID("none"), false);
  auto stats = bus_.GetDropStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].session_id.String(), "a");
  EXPECT_EQ(stats[1].must_deliver_dropped, 1u);

  bus_.Publish(Ev("b", "progress_tick", 1));
  end();
  bus_.Publish(Ev("b", "progress_tick", 2));
  EXPECT_EQ(q1->TryReceive()->id.String(), "1");
  EXPECT_FALSE(q1->TryReceive().has_value());
  EXPECT_TRUE(q1->Closed());
  EXPECT_FALSE(bus_.DropStatsFor(st::SessionID("b")).has_value());
  cancel1();  // again: nothing more

  cancel2();
  cancel2();
  EXPECT_TRUE(bus_.GetDropStats().empty());
  auto [q3, cancel3] = bus_.Subscribe(bg_, st::SessionID("b"));
  EXPECT_EQ(bus_.DropStatsFor(st::SessionID("b"))->must_deliver_dropped, 0u);
  cancel3();
}

TEST_F(BusTest, PortSubscribeIsIndependentOfCallers) {
  auto port = bus_.AsTransientBus();
  auto [q, cancel] = port->Subscribe(st::SessionID("s"));
  port->Publish(Ev("s", "budget_updated"));
  EXPECT_EQ(q->TryReceive()->type.String(), "budget_updated");
  ASSERT_NE(dynamic_cast<TransientLossRecorder*>(port.get()), nullptr);
  cancel();
  cancel();
  EXPECT_TRUE(q->Closed());
}

// A subscription may end after its bus: cancelling it or calling its stop then touches nothing
// of the bus (a sanitizer build reports the use after free otherwise).
TEST(EventBusLife, SubscriptionEndingAfterTheBusIsHarmless) {
  auto bus = std::make_unique<EventBus>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [queue, stop] = bus->Subscribe(ctx, st::SessionID("s"));
  bus.reset();
  cancel();
  stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the cancel runs on its thread
  EXPECT_FALSE(queue->TryReceive());
}

}  // namespace
}  // namespace oru::agent::runtime
