/*
 * Checks the retry notice against a fake clock, from no retry through countdown and expiry to
 * reset.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

TEST(ProviderRetryStatusTest, Table) {
  testing::ModelFixture f;
  EXPECT_EQ(f.m->ProviderRetryStatus(), "");
  f.m->status.SetProviderRetry(2, 5, std::chrono::milliseconds(2200), " rate limited \n", f.clock.Now());
  EXPECT_EQ(f.m->ProviderRetryStatus(), "retrying 2/5 · 3s · rate limited");
  // Passes the 2200 ms deadline; the countdown stops at zero.
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.m->ProviderRetryStatus(), "retrying 2/5 · 0s · rate limited");
  // A zero maximum drops the total, and a negative delay shows 0s.
  f.m->status.SetProviderRetry(1, 0, std::chrono::milliseconds(-5), "", f.clock.Now());
  EXPECT_EQ(f.m->ProviderRetryStatus(), "retrying 1 · 0s");
  f.m->status.SetProviderRetry(0, 0, {}, "x", f.clock.Now());
  EXPECT_EQ(f.m->ProviderRetryStatus(), "");
}

}  // namespace
}  // namespace oru::ui::tui
