// Time types shared by the program: Go-like durations (nanoseconds) and wall-clock instants.
#pragma once

#include <chrono>

namespace oru::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyPoint = std::chrono::steady_clock::time_point;

inline TimePoint Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

}  // namespace oru::base
