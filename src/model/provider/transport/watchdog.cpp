#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/log/panic.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {

namespace {

constexpr size_t kCopyBufferBytes = 32768;

// A synchronous in-memory pipe: a write blocks until the reader has taken all its bytes; a read
// returns at most the bytes of one pending write.
class syncPipe {
 public:
  base::Result<void> Write(std::span<const char> data) {
    std::unique_lock lk(mu_);
    if (read_closed_ || write_err_) return ErrClosedPipe();
    data_ = data.data();
    left_ = data.size();
    cv_.notify_all();
    cv_.wait(lk, [&] { return left_ == 0 || read_closed_; });
    if (left_ != 0) {
      left_ = 0;
      return ErrClosedPipe();
    }
    return base::Ok();
  }

  base::Result<size_t> Read(std::span<char> dst) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return left_ > 0 || write_err_ || read_closed_; });
    if (read_closed_) return ErrClosedPipe();
    if (left_ > 0) {
      size_t n = std::min(dst.size(), left_);
      std::memcpy(dst.data(), data_, n);
      data_ += n;
      left_ -= n;
      if (left_ == 0) cv_.notify_all();
      return n;
    }
    return *write_err_;
  }

  // Readers get err once the pending bytes are gone; the first error stays.
  void CloseWrite(const base::Error& err) {
    std::lock_guard lk(mu_);
    if (!write_err_) write_err_ = err;
    cv_.notify_all();
  }

  void CloseRead() {
    std::lock_guard lk(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  std::optional<base::Error> write_err_;
  bool read_closed_ = false;
};

int64_t UnixNanos(base::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

struct idleTimeoutReadCloser::State {
  syncPipe pipe;
  std::unique_ptr<ReadCloser> rc;
  base::Duration idle{0};
  base::Duration total{0};
  base::Clock* clock = nullptr;
  std::atomic<bool> timedOut{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> readDeadline{0};

  // A late timer (the read already returned, or a new one began) aborts nothing.
  bool abortDue(base::TimePoint now) const {
    return waiting.load() && UnixNanos(now) >= readDeadline.load();
  }

  static void copy(const std::shared_ptr<State>& st);
};

void idleTimeoutReadCloser::State::copy(const std::shared_ptr<State>& st) {
  base::Clock& clock = *st->clock;
  std::weak_ptr<State> weak = st;
  auto on_idle = [weak] {
    auto s = weak.lock();
    if (s && s->abortDue(s->clock->Now())) {
      s->stalled = true;
      (void)s->rc->Close();
    }
  };
  std::unique_ptr<base::Timer> total_timer;
  if (st->total > base::Duration::zero()) {
    total_timer = clock.AfterFunc(st->total, [weak] {
      if (auto s = weak.lock()) {
        s->timedOut = true;
        (void)s->rc->Close();
      }
    });
  }
  std::unique_ptr<base::Timer> idle_timer = clock.AfterFunc(st->idle, on_idle);
  std::vector<char> buf(kCopyBufferBytes);

  while (true) {
    st->readDeadline = UnixNanos(clock.Now() + st->idle);
    st->waiting = true;
    idle_timer->Stop();
    idle_timer = clock.AfterFunc(st->idle, on_idle);
    auto n = st->rc->Read(buf);
    st->waiting = false;
    if (n) {
      if (!st->pipe.Write(std::span<const char>(buf.data(), *n))) break;  // consumer gone
      continue;
    }
    if (st->timedOut) {
      st->pipe.CloseWrite(StreamTotalTimeoutError{st->total}.ToError());
    } else if (st->stalled) {
      st->pipe.CloseWrite(IdleTimeoutError{st->idle}.ToError());
    } else {
      st->pipe.CloseWrite(n.error());
    }
    break;
  }
  if (total_timer) total_timer->Stop();
  idle_timer->Stop();
  (void)st->rc->Close();
}

idleTimeoutReadCloser::idleTimeoutReadCloser(std::unique_ptr<ReadCloser> rc,
                                             base::Duration idle, base::Duration total,
                                             base::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->rc = std::move(rc);
  state_->idle = idle;
  state_->total = total;
  state_->clock = &clock;
  copy_ = std::thread([st = state_] {
    try {
      State::copy(st);
    } catch (...) {
      foundation::log::RecoverPanic({}, "transport");
      // The consumer must not wait for bytes that will never come.
      st->pipe.CloseWrite(base::Error::New("transport: stream copy failed"));
      (void)st->rc->Close();
    }
  });
}

idleTimeoutReadCloser::~idleTimeoutReadCloser() {
  (void)Close();
  // The copy thread may be blocked reading the inner body; only closing it ends that read.
  (void)state_->rc->Close();
  if (copy_.joinable()) copy_.join();
}

base::Result<size_t> idleTimeoutReadCloser::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  return state_->pipe.Read(dst);
}

base::Result<void> idleTimeoutReadCloser::Close() {
  state_->pipe.CloseWrite(ErrClosedPipe());
  state_->pipe.CloseRead();
  return base::Ok();
}

std::unique_ptr<ReadCloser> newIdleTimeoutReadCloserWithTotal(std::unique_ptr<ReadCloser> rc,
                                                              base::Duration idle,
                                                              base::Duration total,
                                                              base::Clock& clock) {
  return std::make_unique<idleTimeoutReadCloser>(std::move(rc), idle, total, clock);
}

}  // namespace oru::model::provider::transport
