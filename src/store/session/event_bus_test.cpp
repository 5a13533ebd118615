#include "store/session/event_bus.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;

standard::EventEnvelope Numbered(uint64_t seq) {
  auto e = testing::Event("turn_started", {}, "durable", seq);
  return e;
}

TEST(EventBusTest, NewestPendingEventWins) {
  auto bus = NewEventBus();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto queue = bus->Subscribe(ctx, 100);
  EXPECT_EQ(queue->Capacity(), 1u) << "the size argument is not used";
  bus->Publish(Numbered(1));
  bus->Publish(Numbered(2));
  bus->Publish(Numbered(3));
  auto stats = bus->DropStats();
  EXPECT_EQ(stats, (DurableDropStats{.Subscribers = 1, .Replaced = 2, .Dropped = 0}));
  auto got = queue->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 3u);
  EXPECT_FALSE(queue->TryReceive());
  cancel();
}

TEST(EventBusTest, NoSubscriberChangesNothing) {
  auto bus = NewEventBus();
  bus->Publish(Numbered(1));
  EXPECT_EQ(bus->DropStats(), DurableDropStats{});
}

TEST(EventBusTest, EndedContextClosesAndRemovesTheQueue) {
  auto bus = NewEventBus();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [other_ctx, other_cancel] = base::WithCancel(base::Context::Background());
  auto gone = bus->Subscribe(ctx, 1);
  auto kept = bus->Subscribe(other_ctx, 1);
  cancel();
  EXPECT_TRUE(gone->Closed());
  EXPECT_EQ(bus->DropStats().Subscribers, 1);
  bus->Publish(Numbered(1));
  EXPECT_FALSE(gone->TryReceive());
  EXPECT_TRUE(kept->TryReceive());

  // A context that is already done never leaves a queue behind.
  auto late = bus->Subscribe(ctx, 1);
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(bus->DropStats().Subscribers, 1);
  other_cancel();
}

TEST(EventBusTest, QueueEndsWithItsContextAfterTheBusIsGone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::shared_ptr<EventQueue> queue;
  {
    auto bus = NewEventBus();
    queue = bus->Subscribe(ctx, 1);
  }
  EXPECT_FALSE(queue->Closed());
  cancel();
  EXPECT_TRUE(queue->Closed()) << "a reader's loop must still end";
}

}  // namespace
}  // namespace oru::store::session
