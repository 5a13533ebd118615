#include "agent/runtime/internal/helper_threads.h"

#include <algorithm>

#include "foundation/log/panic.h"

namespace oru::agent::runtime {

helperThreads::helperThreads(foundation::log::BaseLogger logger, size_t keep)
    : logger_(std::move(logger)), keep_(keep) {}

helperThreads::~helperThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void helperThreads::run(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    reapLocked(ended);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back([this] { serve(); });
    }
  }
  for (auto& t : ended) t.join();
}

void helperThreads::reapLocked(std::vector<std::thread>& out) {
  for (const auto& id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

void helperThreads::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closing_ || idle_ >= keep_) break;
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty() || closing_; });
      --idle_;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    foundation::log::RunRecovered(logger_, "runtime.helper", job);
    job = nullptr;  // what it holds goes before the thread waits again
    lk.lock();
  }
  if (!closing_) ended_.push_back(std::this_thread::get_id());
}

helperThreads& sharedThreads() {
  // Left to the end of the process on purpose: a call still running then must find it intact.
  static helperThreads* threads = new helperThreads(foundation::log::Default(), 4);
  return *threads;
}

}  // namespace oru::agent::runtime
