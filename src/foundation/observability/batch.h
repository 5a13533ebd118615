// Batches items (spans, log records) on a thread of its own and hands each batch to an export
// function: after a delay, or sooner when a full batch is waiting. Nothing here blocks the
// thread that records; a full queue drops new items.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/panic.h"

namespace oru::foundation::observability {

struct BatchOptions {
  size_t max_queue = 2048;
  base::Duration delay = std::chrono::seconds(5);
  base::Duration export_timeout = std::chrono::seconds(30);
  size_t max_batch = 512;
};

template <typename T>
class BatchProcessor {
 public:
  using ExportFn = std::function<base::Result<void>(const base::Context&, std::vector<T>)>;

  BatchProcessor(BatchOptions options, ExportFn fn) : options_(options), export_(std::move(fn)) {
    if (options_.max_batch == 0) options_.max_batch = 1;
    if (options_.max_batch > options_.max_queue) options_.max_batch = options_.max_queue;
    thread_ = std::thread([this] {
      log::RunRecovered(log::BaseLogger(), "observability.batch", [this] { Run(); });
      // Also after an escaped exception: Shutdown and ForceFlush must not wait forever.
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~BatchProcessor() { (void)Shutdown(base::Context::Background()); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  void Enqueue(T item) {
    std::unique_lock lk(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(item));
    bool wake = queue_.size() == options_.max_batch;
    lk.unlock();
    if (wake) cv_.notify_all();
  }

  // Exports everything queued before the call; waits at most until ctx is done.
  base::Result<void> ForceFlush(const base::Context& ctx) {
    // Registered before the lock is taken, and so stopped after it is released: the callback
    // takes the lock too.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    if (done_) return base::Ok();
    uint64_t want = ++flush_requested_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return flushed_ >= want || done_ || ctx.Done(); });
    if (flushed_ < want && !done_) return *ctx.Err();
    return base::Ok();
  }

  // Exports what is queued and stops the thread; what is left when ctx ends is dropped. Later
  // calls do nothing.
  base::Result<void> Shutdown(const base::Context& ctx) {
    {
      std::unique_lock lk(mu_);
      if (stopping_) return base::Ok();
      stopping_ = true;
      shutdown_ctx_ = ctx;
    }
    cv_.notify_all();
    std::optional<base::Error> err;
    {
      auto reg = ctx.OnCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done_ || ctx.Done(); });
      if (!done_) err = *ctx.Err();
    }
    if (thread_.joinable()) thread_.join();
    if (err) return *err;
    return base::Ok();
  }

  uint64_t Dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, options_.delay, [&] {
        return stopping_ || queue_.size() >= options_.max_batch || flush_requested_ > flushed_;
      });
      uint64_t flush_target = flush_requested_;
      bool stopping = stopping_;
      base::Context parent = stopping ? shutdown_ctx_ : base::Context::Background();
      // Everything queued now goes out, batch by batch.
      while (!queue_.empty()) {
        if (stopping && parent.Done()) {
          queue_.clear();
          break;
        }
        size_t n = std::min(queue_.size(), options_.max_batch);
        std::vector<T> batch;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lk.unlock();
        {
          auto [ctx, cancel] = base::WithTimeout(parent, options_.export_timeout);
          (void)export_(ctx, std::move(batch));
          cancel();
        }
        lk.lock();
      }
      flushed_ = flush_target;
      cv_.notify_all();
      if (stopping) return;
    }
  }

  BatchOptions options_;
  ExportFn export_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flushed_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool done_ = false;
  base::Context shutdown_ctx_ = base::Context::Background();
  std::thread thread_;
};

}  // namespace oru::foundation::observability
