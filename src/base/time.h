// Time types shared by the program: Go-like durations (nanoseconds) and wall-clock instants.
#pragma once

#include <chrono>
#include <cstdint>

namespace oru::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyPoint = std::chrono::steady_clock::time_point;

inline TimePoint Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// n seconds, held at the largest or smallest Duration where nanoseconds would overflow.
inline Duration SaturatingSeconds(int64_t n) {
  constexpr int64_t kLimit = Duration::max().count() / 1'000'000'000;
  if (n > kLimit) return Duration::max();
  if (n < -kLimit) return Duration::min();
  return std::chrono::seconds(n);
}

}  // namespace oru::base
