#include "foundation/backoff/backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace oru::foundation::backoff {
namespace {

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

// A uniform number in [0, 1) from 53 random bits.
double Random53() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// trunc(x) as nanoseconds, saturating instead of overflowing.
base::Duration FromDouble(double x) {
  if (!(x > 0)) return base::Duration(0);
  if (x >= static_cast<double>(kMaxNanos)) return base::Duration(kMaxNanos);
  return base::Duration(static_cast<int64_t>(x));
}

}  // namespace

base::Duration CalculateBackoff(int attempt, base::Duration base_delay, base::Duration max_delay,
                                int64_t retry_after_ms, double jitter) {
  return internal::calculateBackoffWith(attempt, base_delay, max_delay, retry_after_ms, jitter,
                                        Random53());
}

namespace internal {

base::Duration calculateBackoffWith(int attempt, base::Duration base_delay,
                                    base::Duration max_delay, int64_t retry_after_ms, double jitter,
                                    double r) {
  if (std::isnan(jitter) || jitter < 0) jitter = 0;
  if (jitter > 1) jitter = 1;

  if (retry_after_ms > 0) {
    const int64_t ns =
        retry_after_ms > kMaxNanos / 1'000'000 ? kMaxNanos : retry_after_ms * 1'000'000;
    base::Duration delay(ns);
    if (jitter > 0) {
      base::Duration extra = FromDouble(jitter * static_cast<double>(ns) * r);
      delay = extra.count() > kMaxNanos - ns ? base::Duration(kMaxNanos) : delay + extra;
    }
    return delay;
  }

  const int64_t max = max_delay.count() > 0 ? max_delay.count() : 30'000'000'000;
  const int64_t base = base_delay.count() > 0 ? base_delay.count() : 1'000'000'000;
  const int n = std::min(std::max(attempt, 1) - 1, 30);
  // base << n, saturating at max rather than overflowing for large bases.
  const int64_t delay = base > (max >> n) ? max : std::min(max, base << n);
  if (jitter == 0) return base::Duration(delay);
  return FromDouble(static_cast<double>(delay) * ((1 - jitter) + 2 * jitter * r));
}

}  // namespace internal
}  // namespace oru::foundation::backoff
