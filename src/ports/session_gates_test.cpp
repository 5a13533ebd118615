/*
 * Checks that a held gate blocks its own session but not another, and that a cancelled wait
 * reports its cause.
 */
#include "ports/session_gates.h"

#include <gtest/gtest.h>

#include <thread>

namespace oru::ports {
namespace {

namespace st = foundation::standard;

TEST(SessionGatesTest, OneHolderPerSessionAndAWaitEndsWithTheContext) {
  SessionGates gates;
  auto bg = base::Context::Background();
  auto held = gates.Acquire(bg, st::SessionID("a"));
  ASSERT_TRUE(held);
  // Another session is never blocked by a.
  EXPECT_TRUE(gates.Acquire(bg, st::SessionID("b")));

  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.Cancel(base::Error::New("caller gave up"));
  });
  auto waited = gates.Acquire(ctx, st::SessionID("a"));
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "caller gave up");

  // Releasing lets the next holder in; forgetting starts a fresh gate.
  { auto released = std::move(*held); }
  // The temporary token dies with this statement, so the gate is free for the next line.
  EXPECT_TRUE(gates.Acquire(bg, st::SessionID("a")));
  auto again = gates.Acquire(bg, st::SessionID("a"));
  ASSERT_TRUE(again);
  // The old gate is still held by again, so the next Acquire succeeds only because it gets a new
  // channel.
  gates.Forget(st::SessionID("a"));
  EXPECT_TRUE(gates.Acquire(bg, st::SessionID("a")));
}

}  // namespace
}  // namespace oru::ports
