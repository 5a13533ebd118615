#include "store/database/busy.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

#include "store/database/sqlite.h"

namespace oru::store::database {

namespace {

constexpr int64_t kDefaultAttempts = 4;
constexpr base::Duration kDefaultBaseDelay = std::chrono::milliseconds(50);
constexpr base::Duration kDefaultMaxDelay = std::chrono::seconds(2);
constexpr int kMaxDoublings = 20;

constexpr std::string_view kBusyMarkers[] = {"database is locked", "database table is locked",
                                             "SQLITE_BUSY", "SQLITE_LOCKED"};

// The process's shared source of jitter; not for secrets.
double Uniform53() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

const base::Error& ErrBusyExhausted() {
  static const base::Error err = base::Error::Sentinel("database: lock contention did not clear");
  return err;
}

bool IsBusyError(const base::Error& err) {
  if (const SqliteError* se = err.As<SqliteError>(); se && (se->code == 5 || se->code == 6)) {
    return true;
  }
  base::Error cur = err;
  for (;;) {
    for (std::string_view marker : kBusyMarkers) {
      if (cur.Message().find(marker) != std::string::npos) return true;
    }
    auto causes = cur.Causes();
    if (causes.size() != 1) return false;
    cur = causes.front();
  }
}

base::Result<void> sleepUntil(const base::Context& ctx, base::Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err().value_or(base::ErrCanceled());
  return base::Ok();
}

namespace internal {

base::Duration busyRetryWait(int64_t i, base::Duration base_delay, base::Duration max_delay,
                             double r) {
  int64_t d = max_delay.count();
  int64_t b = base_delay.count();
  int64_t doublings = std::min<int64_t>(i, kMaxDoublings);
  bool overflow = false;
  int64_t product = b;
  for (int64_t k = 0; k < doublings; ++k) {
    if (product > INT64_MAX / 2) {
      overflow = true;
      break;
    }
    product *= 2;
  }
  if (!overflow && product > 0 && product <= max_delay.count()) d = product;
  int64_t half = d / 2;
  return base::Duration(half + static_cast<int64_t>(static_cast<double>(d - half) * r));
}

base::Result<void> withBusyRetry(const base::Context& ctx, int64_t attempts,
                                 base::Duration base_delay, base::Duration max_delay,
                                 const BusyWork& work, const Sleeper& sleep) {
  if (!work) return base::Error::New("database: busy retry needs a function to run");
  if (attempts < 1) attempts = kDefaultAttempts;
  if (base_delay.count() < 1) base_delay = kDefaultBaseDelay;
  if (max_delay.count() < 1) max_delay = kDefaultMaxDelay;
  std::optional<base::Error> last;
  for (int64_t i = 0; i < attempts; ++i) {
    if (ctx.Done()) {
      base::Error cerr = ctx.Err().value_or(base::ErrCanceled());
      if (!last) return cerr;
      return base::Errorf("{} (gave up after {} busy attempts): {}", cerr, i, *last);
    }
    auto r = work();
    if (r || !IsBusyError(r.error())) return r;
    last = r.error();
    if (i == attempts - 1) {
      return base::Errorf("{} after {} attempts: {}", ErrBusyExhausted(), attempts, *last);
    }
    auto wait = busyRetryWait(i, base_delay, max_delay, Uniform53());
    if (auto s = sleep(ctx, wait); !s) {
      return base::Errorf("{} (gave up after {} busy attempts): {}", s.error(), i + 1, *last);
    }
  }
  return base::Ok();
}

}  // namespace internal

base::Result<void> WithBusyRetry(const base::Context& ctx, int64_t attempts,
                                 base::Duration base_delay, base::Duration max_delay,
                                 const BusyWork& work) {
  return internal::withBusyRetry(ctx, attempts, base_delay, max_delay, work, sleepUntil);
}

}  // namespace oru::store::database
