// A bounded, closable queue between threads, with blocking, timed and non-blocking operations
// and receives that also end when a context is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace oru::base {

// "channel closed".
const Error& ErrChannelClosed();

template <typename T>
class Channel {
 public:
  // capacity 0 is taken as 1: a send never waits for a receiver to arrive.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full; false when the channel is (or gets) closed.
  bool Send(T value) {
    auto lk = Lock();
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    return Push(lk, std::move(value));
  }

  // Blocks while full; fails with ErrChannelClosed or the context's error.
  Result<void> Send(const Context& ctx, T value) {
    auto reg = ctx.OnCancel([this] {
      auto lk = Lock();
      not_full_.notify_all();
    });
    auto lk = Lock();
    not_full_.wait(lk, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
    if (closed_) return ErrChannelClosed();
    if (items_.size() >= capacity_) return *ctx.Err();
    Push(lk, std::move(value));
    return Ok();
  }

  // Never blocks; moves from value only on success.
  bool TrySend(T&& value) {
    auto lk = Lock();
    if (closed_ || items_.size() >= capacity_) return false;
    return Push(lk, std::move(value));
  }

  bool SendFor(T&& value, Duration timeout) {
    auto lk = Lock();
    if (!not_full_.wait_for(lk, timeout, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    return Push(lk, std::move(value));
  }

  // Blocks while empty; nothing once closed and drained.
  std::optional<T> Receive() {
    SpinWhileEmpty();
    auto lk = Lock();
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return Pop(lk);
  }

  // Blocks while empty; ErrChannelClosed once closed and drained, or the context's error.
  Result<T> Receive(const Context& ctx) {
    return AwaitItem(ctx, [&](std::unique_lock<std::mutex>& lk) -> Result<T> {
      if (!items_.empty()) return *Pop(lk);
      if (closed_) return ErrChannelClosed();
      return *ctx.Err();
    });
  }

  std::optional<T> TryReceive() {
    auto lk = Lock();
    return Pop(lk);
  }

  std::optional<T> ReceiveFor(Duration timeout) {
    SpinWhileEmpty();
    auto lk = Lock();
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    return Pop(lk);
  }

  // For a channel's only receiver: blocks until an item is queued (true), or until the channel
  // is closed and drained or the context ends (false), taking nothing.
  bool WaitNotEmpty(const Context& ctx) {
    return AwaitItem(ctx, [&](std::unique_lock<std::mutex>&) {
      return !items_.empty() && !ctx.Done();
    });
  }

  // f(pointer to the oldest item, or null when empty), under the channel's lock.
  template <typename F>
  decltype(auto) WithFront(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(items_.empty() ? nullptr : &items_.front());
  }

  // Wakes every waiter; queued items can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_relaxed);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // A receiver waits only on an empty queue and a sender only on a full one, so only those
  // transitions need a wake-up; the woken side passes it on while work remains, which keeps
  // several receivers or senders going. Waking after unlocking spares the woken thread from
  // blocking on the lock at once, and a busy sender makes no system call per item.
  //
  // A receiver that finds the queue empty watches it for a short while before it sleeps, and a
  // lock taker tries a few times before it sleeps: items that come in bursts then find their
  // receiver awake, and the sender makes no system call to wake it or to wait for the lock.
  std::unique_lock<std::mutex> Lock() const {
    for (int i = 0; i < kLockTries; ++i) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
      Relax();
    }
    return std::unique_lock<std::mutex>(mu_);
  }
  void SpinWhileEmpty() const {
    auto idle = [this] {
      return count_.load(std::memory_order_relaxed) == 0 &&
             !closed_flag_.load(std::memory_order_relaxed);
    };
    if (!idle()) return;
    const auto until = std::chrono::steady_clock::now() + kReceiveSpin;
    for (int i = 1; idle(); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
      Relax();
    }
  }
  // then(lock) once an item is queued, the channel is closed or ctx has ended; the lock goes
  // before the context's callback is let go, which may be waiting for it.
  template <typename F>
  decltype(auto) AwaitItem(const Context& ctx, F&& then) {
    SpinWhileEmpty();
    auto reg = ctx.OnCancel([this] {
      auto lk = Lock();
      not_empty_.notify_all();
    });
    auto lk = Lock();
    not_empty_.wait(lk, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    return std::forward<F>(then)(lk);
  }
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr int kLockTries = 100;
  static constexpr auto kReceiveSpin = std::chrono::microseconds(20);

  bool Push(std::unique_lock<std::mutex>& lk, T&& value) {
    if (closed_) return false;
    bool was_empty = items_.empty();
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_relaxed);
    bool room = items_.size() < capacity_;
    lk.unlock();
    if (was_empty) not_empty_.notify_one();
    if (room) not_full_.notify_one();
    return true;
  }
  std::optional<T> Pop(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    bool was_full = items_.size() >= capacity_;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_relaxed);
    bool more = !items_.empty();
    lk.unlock();
    if (was_full) not_full_.notify_one();
    if (more) not_empty_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  // Copies of the size and the closed flag that a spinning receiver reads without the lock, on
  // a line of their own.
  alignas(64) std::atomic<size_t> count_{0};
  std::atomic<bool> closed_flag_{false};
};

}  // namespace oru::base
