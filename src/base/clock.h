// An injectable clock: the real one for the program, a manual one whose timers and sleeps
// tests advance by hand.
#pragma once

#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/time.h"

namespace oru::base {

class Timer {
 public:
  virtual ~Timer() = default;
  // True when the timer was pending and will now not fire.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once d from now, on a timer thread.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d);
  Duration Since(TimePoint t) const { return Now() - t; }
};

// The process's real clock.
Clock& RealClock();

class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;
  TimePoint Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  // Moves time forward and runs, in order, every timer that falls due.
  void Advance(Duration d);
  // Timers not yet fired or stopped (sleepers included).
  size_t Pending() const;
  // Blocks until at least n timers are pending; lets a test wait for a sleeper to arrive.
  void WaitForPending(size_t n) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Delivers the time every period on C (capacity 1; a slow reader misses ticks).
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Channel<TimePoint>& C() { return *ch_; }
  void Stop();

  struct State;

 private:
  std::shared_ptr<Channel<TimePoint>> ch_;
  std::shared_ptr<State> state_;
};

}  // namespace oru::base
