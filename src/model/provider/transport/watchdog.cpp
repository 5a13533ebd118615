#include <atomic>
#include <mutex>

#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {

namespace {

int64_t Nanos(base::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

// The reader stamps when it starts waiting on the inner body; a timer that fires once per idle
// window (not once per read) compares that stamp with the clock.
struct idleTimeoutReadCloser::State : std::enable_shared_from_this<State> {
  std::unique_ptr<ReadCloser> rc;
  base::Duration idle{0};
  base::Duration total{0};
  base::Clock* clock = nullptr;
  std::atomic<int64_t> waitingSince{0};  // 0: no Read is waiting on the inner body
  std::atomic<bool> stalled{false};
  std::atomic<bool> timedOut{false};
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards the timers
  bool stopped = false;
  std::unique_ptr<base::Timer> idleTimer;
  std::unique_ptr<base::Timer> totalTimer;

  void Arm(base::Duration d) {
    std::weak_ptr<State> weak = weak_from_this();
    std::lock_guard lk(mu);
    if (stopped || idle <= base::Duration::zero()) return;
    idleTimer = clock->AfterFunc(d, [weak] {
      if (auto s = weak.lock()) s->Check();
    });
  }

  void Check() {
    const int64_t since = waitingSince.load();
    const int64_t now = Nanos(clock->Now());
    const int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
    if (since != 0 && now - since >= window) {
      stalled = true;
      (void)rc->Close();  // only to wake the reader, which reports the stall
      return;
    }
    Arm(since != 0 ? std::chrono::nanoseconds(since + window - now) : idle);
  }

  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    if (idleTimer) idleTimer->Stop();
    if (totalTimer) totalTimer->Stop();
  }
};

idleTimeoutReadCloser::idleTimeoutReadCloser(std::unique_ptr<ReadCloser> rc, base::Duration idle,
                                             base::Duration total, base::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->rc = std::move(rc);
  state_->idle = idle;
  state_->total = total;
  state_->clock = &clock;
  if (total > base::Duration::zero()) {
    std::weak_ptr<State> weak = state_;
    std::lock_guard lk(state_->mu);
    state_->totalTimer = clock.AfterFunc(total, [weak] {
      if (auto s = weak.lock()) {
        s->timedOut = true;
        (void)s->rc->Close();  // only to wake the reader, which reports the timeout
      }
    });
  }
  state_->Arm(idle);
}

idleTimeoutReadCloser::~idleTimeoutReadCloser() {
  state_->Stop();
  (void)Close();  // nobody is left to tell
}

base::Result<size_t> idleTimeoutReadCloser::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  if (end_) return *end_;
  State& st = *state_;
  if (st.closed) return ErrClosedPipe();
  st.waitingSince = Nanos(st.clock->Now());
  auto n = st.rc->Read(dst);
  st.waitingSince = 0;
  if (n) return n;
  if (st.closed) return ErrClosedPipe();
  if (st.timedOut) {
    end_ = StreamTotalTimeoutError{st.total}.ToError();
  } else if (st.stalled) {
    end_ = IdleTimeoutError{st.idle}.ToError();
  } else {
    end_ = n.error();
  }
  // The transfer is over: its connection and timers go now, not when the consumer lets go.
  st.Stop();
  (void)st.rc->Close();  // the transfer's own end is what the reader hears
  return *end_;
}

base::Result<void> idleTimeoutReadCloser::Close() {
  state_->closed = true;
  return state_->rc->Close();
}

std::unique_ptr<ReadCloser> newIdleTimeoutReadCloserWithTotal(std::unique_ptr<ReadCloser> rc,
                                                              base::Duration idle,
                                                              base::Duration total,
                                                              base::Clock& clock) {
  return std::make_unique<idleTimeoutReadCloser>(std::move(rc), idle, total, clock);
}

}  // namespace oru::model::provider::transport
