// The wall-clock readings that event ids and record times are made from.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/standard/ids.h"

namespace oru::agent::runtime {

inline int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline foundation::standard::Time utcNow() {
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

}  // namespace oru::agent::runtime
