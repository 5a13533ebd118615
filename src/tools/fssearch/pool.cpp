/*
 * Runs tasks on a fixed number of threads that share two queues, with one mutex guarding the
 * queues, the running count and the closed flag. Submit appends a task and wakes one thread; Work
 * takes from the urgent queue first. Wait sleeps until both queues are empty and nothing runs. The
 * destructor sets the closed flag, and a thread leaves once it finds both queues drained.
 */
#include "tools/fssearch/internal/pool.h"

#include <sched.h>

#include <algorithm>

#include "tools/fssearch/fssearch.h"

namespace oru::tools::fssearch::internal {

WorkPool::WorkPool(int threads) : size_(threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::Submit(std::function<void()> task, bool urgent) {
  {
    std::lock_guard lock(mu_);
    (urgent ? urgent_ : normal_).push_back(std::move(task));
  }
  cv_.notify_one();
}

bool WorkPool::HasIdle() {
  std::lock_guard lock(mu_);
  // Queued tasks count as if they held a thread: of 4 threads, 2 running and 2 queued leave none
  // free.
  return running_ + static_cast<int>(urgent_.size() + normal_.size()) < size_;
}

void WorkPool::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return urgent_.empty() && normal_.empty() && running_ == 0; });
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !urgent_.empty() || !normal_.empty(); });
    auto& q = !urgent_.empty() ? urgent_ : normal_;
    if (q.empty()) return;  // closed and drained
    auto task = std::move(q.front());
    q.pop_front();
    ++running_;
    // Released while the task runs, so that it can call Submit or HasIdle, which take this mutex.
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (running_ == 0 && urgent_.empty() && normal_.empty()) idle_.notify_all();
  }
}

int SearchThreads() {
  cpu_set_t set;
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, kMaxScanThreads);
}

}  // namespace oru::tools::fssearch::internal
