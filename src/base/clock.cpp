#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/timer_service.h"

namespace oru::base {

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  auto fired = std::make_shared<Channel<bool>>(1);
  auto timer = AfterFunc(d, [fired] { fired->TrySend(true); });
  auto r = fired->Receive(ctx);
  if (!r) timer->Stop();
  return r.has_value();
}

namespace {

class RealTimer : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override { return TimerService::Global().Cancel(id_); }

 private:
  uint64_t id_;
};

class RealClockImpl : public Clock {
 public:
  TimePoint Now() const override { return base::Now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto when =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyPoint::duration>(d);
    return std::make_unique<RealTimer>(TimerService::Global().Schedule(when, std::move(fn)));
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

struct ManualClock::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  TimePoint now;
  uint64_t next_id = 1;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers;
};

namespace {
class ManualTimer : public Timer {
 public:
  ManualTimer(std::weak_ptr<ManualClock::Impl> impl, TimePoint when, uint64_t id)
      : impl_(std::move(impl)), when_(when), id_(id) {}
  bool Stop() override {
    auto impl = impl_.lock();
    if (!impl) return false;
    std::lock_guard lk(impl->mu);
    bool removed = impl->timers.erase({when_, id_}) > 0;
    impl->cv.notify_all();
    return removed;
  }

 private:
  std::weak_ptr<ManualClock::Impl> impl_;
  TimePoint when_;
  uint64_t id_;
};
}  // namespace

ManualClock::ManualClock(TimePoint start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }
ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  TimePoint when = impl_->now + d;
  uint64_t id = impl_->next_id++;
  impl_->timers.emplace(std::make_pair(when, id), std::move(fn));
  impl_->cv.notify_all();
  return std::make_unique<ManualTimer>(impl_, when, id);
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lk(impl_->mu);
  TimePoint target = impl_->now + d;
  while (!impl_->timers.empty() && impl_->timers.begin()->first.first <= target) {
    auto it = impl_->timers.begin();
    impl_->now = std::max(impl_->now, it->first.first);
    auto fn = std::move(it->second);
    impl_->timers.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  impl_->now = target;
  impl_->cv.notify_all();
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->timers.size();
}

void ManualClock::WaitForPending(size_t n) const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->timers.size() >= n; });
}

struct Ticker::State {
  Clock* clock;
  Duration period;
  std::shared_ptr<Channel<TimePoint>> ch;
  std::mutex mu;
  bool stopped = false;
  std::unique_ptr<Timer> timer;

  // Called with mu held; the callback keeps the state alive, never the Ticker.
  static void Arm(const std::shared_ptr<State>& s) {
    s->timer = s->clock->AfterFunc(s->period, [s] {
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      s->ch->TrySend(s->clock->Now());
      Arm(s);
    });
  }
};

Ticker::Ticker(Clock& clock, Duration period)
    : ch_(std::make_shared<Channel<TimePoint>>(1)), state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->period = period;
  state_->ch = ch_;
  std::lock_guard lk(state_->mu);
  State::Arm(state_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_ptr<Timer> t;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
}

}  // namespace oru::base
