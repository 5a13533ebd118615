// Threads kept for a cycle's helper jobs (a provider stream opened and read ahead), so that a
// cycle starts none: a job runs on an idle thread, or on a new one when every thread is busy.
// Threads idle beyond the kept number end; the rest end with the pool, which waits for its jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/base_logger.h"

namespace oru::agent::runtime {

class helperThreads {
 public:
  explicit helperThreads(foundation::log::BaseLogger logger, size_t keep = 2);
  ~helperThreads();
  helperThreads(const helperThreads&) = delete;
  helperThreads& operator=(const helperThreads&) = delete;

  // An exception escaping job is reported as a crash of a background task.
  void run(std::function<void()> job);

 private:
  void serve();
  void reapLocked(std::vector<std::thread>& out);

  foundation::log::BaseLogger logger_;
  const size_t keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left serve, to be joined
};

// The threads turns, tool calls and streamed tool batches run on, shared by the process and
// never joined: a call may outlive its batch, as a detached thread would. A turn or a tool
// cycle starts no thread while one is idle, and finds its per-thread state (the random
// generator's among them) made already.
helperThreads& sharedThreads();

}  // namespace oru::agent::runtime
