// Waiting in tests for something another thread makes true: polled, with a deadline, never a
// fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace oru::testkit {

// Whether cond became true before the timeout.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace oru::testkit
