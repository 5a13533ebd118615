#include "base/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace oru::base {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ordered by (instant, id) so equal instants fire in scheduling order.
  std::map<std::pair<SteadyPoint, uint64_t>, std::function<void()>> queue;
  std::map<uint64_t, SteadyPoint> index;
  uint64_t next_id = 1;
  std::thread worker;

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // A copy: the wait reads its deadline again after waking, and the entry may have been
        // cancelled (freed) meanwhile.
        const SteadyPoint next = it->first.first;
        cv.wait_until(lk, next);
        continue;
      }
      auto fn = std::move(it->second);
      index.erase(it->first.second);
      queue.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  impl_->worker = std::thread([this] { impl_->Run(); });
  impl_->worker.detach();  // lives for the whole process
}

TimerService& TimerService::Global() {
  static TimerService* service = new TimerService();
  return *service;
}

uint64_t TimerService::Schedule(SteadyPoint when, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->next_id++;
  auto it = impl_->queue.emplace(std::make_pair(when, id), std::move(fn)).first;
  impl_->index.emplace(id, when);
  // The worker already wakes by the earliest instant; only a new earliest one must wake it.
  if (it == impl_->queue.begin()) impl_->cv.notify_one();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->index.find(id);
  if (it == impl_->index.end()) return false;
  impl_->queue.erase({it->second, id});
  impl_->index.erase(it);
  return true;
}

size_t TimerService::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->index.size();
}

}  // namespace oru::base
