// One background thread that runs callbacks at steady-clock instants; real timers and context
// deadlines share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace oru::base {

class TimerService {
 public:
  static TimerService& Global();

  // Runs fn on the timer thread at `when`; returns an id for Cancel. fn must not block long.
  uint64_t Schedule(SteadyPoint when, std::function<void()> fn);
  // True when the callback was removed before it ran.
  bool Cancel(uint64_t id);
  // Callbacks waiting to run.
  size_t Pending() const;

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace oru::base
