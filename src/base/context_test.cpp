#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/timer_service.h"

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
}

TEST(Context, StopNeverLeavesACallbackToRunLater) {
  // A slow callback runs while another registration is stopped: the stopped one must never run,
  // or an interrupt or a kill lands on whatever reused the query, descriptor or pid.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch a_started(1);
  std::atomic<bool> release_a{false};
  std::atomic<bool> b_ran{false};
  auto a = ctx.OnCancel([&] {
    a_started.count_down();
    while (!release_a) std::this_thread::yield();
  });
  auto b = ctx.OnCancel([&] { b_ran = true; });
  std::jthread canceller([&] { cancel(); });
  a_started.wait();
  EXPECT_TRUE(b.Stop());
  release_a = true;
  canceller.join();
  EXPECT_FALSE(b_ran);
  // Stop of a callback that has started waits until it is over.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::latch c_started(1);
  std::atomic<bool> c_done{false};
  auto c = ctx2.OnCancel([&] {
    c_started.count_down();
    std::this_thread::sleep_for(20ms);
    c_done = true;
  });
  std::jthread canceller2([&] { cancel2(); });
  c_started.wait();
  EXPECT_FALSE(c.Stop());
  EXPECT_TRUE(c_done);
}

TEST(Context, StopFromInsideItsOwnCallbackReturns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelRegistration reg;
  bool ran = false;
  reg = ctx.OnCancel([&] {
    EXPECT_FALSE(reg.Stop());
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, OnCancelOfADoneContextRunsLaterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The caller holds a lock that the callback takes: an inline call would deadlock.
  std::mutex mu;
  std::promise<std::thread::id> ran_on;
  CancelRegistration reg;
  {
    std::lock_guard lk(mu);
    reg = ctx.OnCancel([&] {
      std::lock_guard l(mu);
      ran_on.set_value(std::this_thread::get_id());
    });
  }
  auto f = ran_on.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // A child of a done context is done from the start.
  auto [child, child_cancel] = WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
}

TEST(Context, DroppedTimeoutContextsLeaveNoTimers) {
  size_t before = TimerService::Global().Pending();
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    auto [child, child_cancel] = WithTimeout(ctx, 30min);
  }
  EXPECT_LE(TimerService::Global().Pending(), before);
}

// The earliest timer is cancelled while the service's thread sleeps until it: the thread must
// not read the cancelled entry after waking (a sanitizer build reports the use after free), and
// later timers still fire.
TEST(TimerService, CancellingTheTimerTheServiceWaitsForIsSafe) {
  TimerService& service = TimerService::Global();
  for (int i = 0; i < 200; ++i) {
    uint64_t id = service.Schedule(std::chrono::steady_clock::now() + 50ms, [] {});
    std::this_thread::sleep_for(200us);  // the thread is now waiting for this entry
    EXPECT_TRUE(service.Cancel(id));
  }
  std::promise<void> fired;
  service.Schedule(std::chrono::steady_clock::now() + 1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

// Only a new earliest timer wakes the service's thread: one that comes sooner than the timer
// it sleeps for still fires on time, and later ones fire in order after it.
TEST(TimerService, EarlierTimerWakesTheServiceAndLaterOnesKeepTheirOrder) {
  TimerService& service = TimerService::Global();
  uint64_t far = service.Schedule(std::chrono::steady_clock::now() + 1h, [] {});
  std::this_thread::sleep_for(1ms);  // the thread is now waiting for the far entry
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto now = std::chrono::steady_clock::now();
  service.Schedule(now + 2ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(1);
  });
  service.Schedule(now + 4ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(2);
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(service.Cancel(far));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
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

TEST(Channel, WaitNotEmptyAndFrontTakeNothing) {
  Channel<int> ch(4);
  auto bg = Context::Background();
  EXPECT_EQ(ch.WithFront([](const int* v) { return v ? *v : -1; }), -1);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch.TrySend(7));
  });
  EXPECT_TRUE(ch.WaitNotEmpty(bg));
  EXPECT_EQ(ch.WithFront([](const int* v) { return v ? *v : -1; }), 7);
  EXPECT_EQ(ch.Size(), 1u);
  ch.Close();
  EXPECT_TRUE(ch.WaitNotEmpty(bg));  // closed, but an item is still there
  EXPECT_EQ(ch.TryReceive(), 7);
  EXPECT_FALSE(ch.WaitNotEmpty(bg));
  Channel<int> open(1);
  auto [ctx, cancel] = WithCancel(bg);
  std::jthread c([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(open.WaitNotEmpty(ctx));
}

// Receivers that watch the queue before sleeping still get every item once, and a close
// reaches every one of them.
TEST(Channel, ManySendersAndReceiversLoseNothing) {
  constexpr int kSenders = 4, kPerSender = 20000, kReceivers = 4;
  Channel<int> ch(8);
  std::vector<std::atomic<int>> got(kSenders * kPerSender);
  std::vector<std::jthread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      for (;;) {
        std::optional<int> v;
        if (r % 2 == 0) {
          v = ch.Receive();
        } else if (auto e = ch.Receive(Context::Background())) {
          v = *e;
        }
        if (!v) return;
        got[*v].fetch_add(1);
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          if (i % 100 == 0) std::this_thread::sleep_for(50us);  // let receivers fall asleep
          ASSERT_TRUE(ch.Send(s * kPerSender + i));
        }
      });
    }
  }
  ch.Close();
  receivers.clear();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].load(), 1) << i;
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
