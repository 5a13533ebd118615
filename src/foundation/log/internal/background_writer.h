// Hands lines to another writer on a thread of its own, so that a caller pays for a copy, not
// for a system call. Lines that pile up while a write is under way go out together in one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/log/handler.h"

namespace oru::foundation::log::internal {

class BackgroundWriter : public Writer {
 public:
  // Beyond max_pending bytes waiting, Write waits for the thread to catch up.
  explicit BackgroundWriter(std::shared_ptr<Writer> next, size_t max_pending = 4 << 20);
  ~BackgroundWriter() override;

  base::Result<size_t> Write(std::string_view data) override;
  // Returns once every line written before the call has reached the next writer; the lines
  // still waiting are written by the calling thread.
  base::Result<void> Flush();
  // Flushes and stops the thread; later writes fail.
  void Close();

 private:
  static constexpr auto kLinger = std::chrono::milliseconds(1);
  static constexpr size_t kBatchBytes = 64 * 1024;

  void Run();
  base::Result<size_t> WriteBatch(std::string_view batch);

  std::shared_ptr<Writer> next_;
  const size_t max_pending_;
  std::mutex mu_;
  std::condition_variable work_;      // the thread waits for lines or the stop
  std::condition_variable progress_;  // writers and Flush wait for the thread
  std::string pending_;
  bool writing_ = false;
  bool idle_ = false;       // the thread waits for lines
  bool lingering_ = false;  // the thread lets a burst gather
  bool stop_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace oru::foundation::log::internal
