// Retry delays: exponential from a base delay up to a cap, or the delay a server asked for,
// optionally spread by a random jitter.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace oru::foundation::backoff {

// attempt counts from 1 (0 or less counts as 1); base 0 or less is 1 s; max 0 or less is 30 s;
// a retry_after_ms above 0 wins over everything but jitter; jitter is clamped into [0, 1].
base::Duration CalculateBackoff(int attempt, base::Duration base_delay, base::Duration max_delay,
                                int64_t retry_after_ms, double jitter);

namespace internal {
// CalculateBackoff with the random number r in [0, 1) given.
base::Duration calculateBackoffWith(int attempt, base::Duration base_delay,
                                    base::Duration max_delay, int64_t retry_after_ms, double jitter,
                                    double r);
}  // namespace internal

}  // namespace oru::foundation::backoff
