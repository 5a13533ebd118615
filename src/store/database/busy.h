// Runs a unit of database work again while it fails only because another connection or process
// holds the database's lock.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::store::database {

// "database: lock contention did not clear"
const base::Error& ErrBusyExhausted();

// Whether err is SQLite contention: a result code of exactly 5 or 6 anywhere in its chain, or
// one of the busy texts in the message of an error along its chain of single causes.
bool IsBusyError(const base::Error& err);

using BusyWork = std::function<base::Result<void>()>;

// Runs work at most attempts times, waiting between half and all of a doubling delay (from
// base_delay up to max_delay) after each busy failure. Values below 1 select 4, 50 ms and 2 s.
base::Result<void> WithBusyRetry(const base::Context& ctx, int64_t attempts,
                                 base::Duration base_delay, base::Duration max_delay,
                                 const BusyWork& work);

// Waits d or until ctx ends; the context's error in the second case.
base::Result<void> sleepUntil(const base::Context& ctx, base::Duration d);

namespace internal {
// The wait after failed attempt i (from 0) for the random number r in [0, 1).
base::Duration busyRetryWait(int64_t i, base::Duration base_delay, base::Duration max_delay,
                             double r);
using Sleeper = std::function<base::Result<void>(const base::Context&, base::Duration)>;
base::Result<void> withBusyRetry(const base::Context& ctx, int64_t attempts,
                                 base::Duration base_delay, base::Duration max_delay,
                                 const BusyWork& work, const Sleeper& sleep);
}  // namespace internal

}  // namespace oru::store::database
