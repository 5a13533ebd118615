#include "foundation/backoff/backoff.h"

#include <cmath>

#include <gtest/gtest.h>

namespace oru::foundation::backoff {
namespace {

using namespace std::chrono_literals;
using internal::calculateBackoffWith;

TEST(BackoffTest, ExponentialWithoutJitter) {
  struct Case {
    int attempt;
    base::Duration base, max;
    base::Duration want;
  } cases[] = {
      {1, 0s, 0s, 1s},
      {2, 0s, 0s, 2s},
      {5, 0s, 0s, 16s},
      {6, 0s, 0s, 30s},  // 32 s capped
      {0, 0s, 0s, 1s},
      {-3, 0s, 0s, 1s},
      {3, 100ms, 0s, 400ms},
      {3, -5ms, -1s, 4s},
      {40, 1ns, 1h, base::Duration(1LL << 30)},
      {31, 1ns, 1h, base::Duration(1LL << 30)},
      // A large base must saturate at the cap, not overflow.
      {31, 1h, 24h, 24h},
      {31, base::Duration(INT64_MAX / 2), base::Duration(INT64_MAX), base::Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateBackoff(c.attempt, c.base, c.max, 0, 0), c.want) << "attempt " << c.attempt;
  }
}

TEST(BackoffTest, RetryAfterHintWins) {
  EXPECT_EQ(CalculateBackoff(1, 0s, 0s, 1500, 0), 1500ms);
  EXPECT_EQ(CalculateBackoff(9, 1s, 1s, 1500, 0), 1500ms) << "attempt and max play no part";
  EXPECT_EQ(calculateBackoffWith(1, 0s, 0s, 1500, 0.2, 0.0), 1500ms);
  EXPECT_EQ(calculateBackoffWith(1, 0s, 0s, 1500, 0.2, 0.5), 1650ms);
  for (int i = 0; i < 200; ++i) {
    auto d = CalculateBackoff(1, 0s, 0s, 1500, 0.2);
    EXPECT_GE(d, 1500ms);
    EXPECT_LT(d, 1800ms);
  }
}

TEST(BackoffTest, JitterSpreadsAroundTheDelay) {
  // delay × ((1 − j) + 2 × j × r)
  EXPECT_EQ(calculateBackoffWith(2, 0s, 0s, 0, 0.5, 0.0), 1s);
  EXPECT_EQ(calculateBackoffWith(2, 0s, 0s, 0, 0.5, 0.5), 2s);
  EXPECT_EQ(calculateBackoffWith(2, 0s, 0s, 0, 5.0, 0.0), 0s) << "jitter 5 counts as 1";
  EXPECT_EQ(calculateBackoffWith(2, 0s, 0s, 0, -1.0, 0.9), 2s) << "negative jitter counts as 0";
  EXPECT_EQ(calculateBackoffWith(2, 0s, 0s, 0, std::nan(""), 0.9), 2s);
  for (int i = 0; i < 200; ++i) {
    auto d = CalculateBackoff(2, 0s, 0s, 0, 5.0);
    EXPECT_GE(d, 0s);
    EXPECT_LT(d, 4s);
  }
}

}  // namespace
}  // namespace oru::foundation::backoff
