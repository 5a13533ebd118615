// A fixed set of threads for one search: listing folders ahead of the walk (urgent) and
// scanning files (in order of submission).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oru::tools::fssearch::internal {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  // Runs what is queued, then joins.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(std::function<void()> task, bool urgent = false);
  // Waits until every submitted task has run.
  void Wait();
  // A thread would start a task submitted now at once.
  bool HasIdle();

 private:
  void Work();
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> urgent_, normal_;
  int running_ = 0;
  int size_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// The processors this process may use, between 1 and 8.
int SearchThreads();

}  // namespace oru::tools::fssearch::internal
