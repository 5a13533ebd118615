#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/clock.h"

namespace oru::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndKeepsCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto grandchild = WithValue(child, ContextKey<int>{}, 1);
  EXPECT_FALSE(grandchild.Done());
  cancel.Cancel(Error::New("shutting down"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(child.Cause()->Message(), "shutting down");
  cancel();  // a second cancel keeps the first cause
  EXPECT_EQ(parent.Cause()->Message(), "shutting down");
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  auto [past, c3] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, ValuesShadowAndDoNotLeakUpwards) {
  static const ContextKey<std::string> kKey{"k"};
  auto a = WithValue(Context::Background(), kKey, std::string("a"));
  auto b = WithValue(a, kKey, std::string("b"));
  EXPECT_EQ(*a.Value(kKey), "a");
  EXPECT_EQ(*b.Value(kKey), "b");
  EXPECT_EQ(Context::Background().Value(kKey), nullptr);
}

TEST(Context, OnCancelRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, stopped_runs = 0;
  auto reg = ctx.OnCancel([&] { ++runs; });
  auto reg2 = ctx.OnCancel([&] { ++stopped_runs; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  int late = 0;
  auto reg3 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Channel, BoundedBlockingAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  int three = 3;
  EXPECT_FALSE(ch.TrySend(std::move(three)));
  EXPECT_FALSE(ch.SendFor(4, 10ms));
  std::jthread t([&] { EXPECT_TRUE(ch.Send(5)); });
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  ch.Close();
  EXPECT_FALSE(ch.Send(6));
  EXPECT_EQ(ch.Receive(), 2);  // queued items survive the close
  EXPECT_EQ(ch.Receive(), 5);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Receive(Context::Background()).error().Is(ErrChannelClosed()));
}

TEST(Channel, ContextEndsBlockedReceiveAndSend) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 20ms);
  auto s = ch.Send(ctx2, 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded()));
}

TEST(ManualClock, TimersAndSleepsFollowAdvance) {
  ManualClock clock(TimePoint{} + 1000s);
  std::vector<int> fired;
  auto t1 = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  auto t2 = clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  clock.Advance(2500ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now(), TimePoint{} + 1002500ms);

  bool slept = false;
  std::jthread sleeper([&] { slept = clock.Sleep(Context::Background(), 10s); });
  clock.WaitForPending(1);
  clock.Advance(10s);
  sleeper.join();
  EXPECT_TRUE(slept);

  Ticker ticker(clock, 1s);
  clock.Advance(1s);
  EXPECT_EQ(ticker.C().TryReceive(), TimePoint{} + 1013500ms);
  clock.Advance(3s);  // a slow reader sees one tick, not three
  EXPECT_TRUE(ticker.C().TryReceive());
  EXPECT_FALSE(ticker.C().TryReceive());
}

}  // namespace
}  // namespace oru::base
