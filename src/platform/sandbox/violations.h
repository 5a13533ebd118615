// Refusals made on the agent's behalf, kept per manager and rendered next to the output of the
// command that caused them, so the model can change course instead of retrying blindly.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "foundation/standard/typed_string.h"

namespace oru::platform::sandbox {

using ViolationKind = foundation::standard::TypedString<struct ViolationKindTag>;
inline constexpr ViolationKind::Literal kViolationRead{"read"};
inline constexpr ViolationKind::Literal kViolationWrite{"write"};
inline constexpr ViolationKind::Literal kViolationSpawn{"spawn"};
inline constexpr ViolationKind::Literal kViolationConnect{"connect"};
inline constexpr ViolationKind::Literal kViolationDegraded{"degraded"};

struct ViolationRecord {
  base::TimePoint time;
  ViolationKind kind;
  std::string target;
  std::string reason;
  std::string command;  // shown after "during"; may be empty
};

class ViolationStore {
 public:
  explicit ViolationStore(size_t capacity = 256, base::Clock* clock = nullptr)
      : capacity_(capacity), clock_(clock != nullptr ? clock : &base::RealClock()) {}
  void Add(const ViolationKind& kind, std::string target, std::string reason,
           std::string command = "");
  // Records strictly after t, oldest first.
  std::vector<ViolationRecord> Since(base::TimePoint t) const;

 private:
  mutable std::mutex mu_;
  std::vector<ViolationRecord> records_;
  size_t capacity_;
  base::Clock* clock_;
};

// The "<sandbox_violations>" block; empty for no records.
std::string RenderForModel(const std::vector<ViolationRecord>& records);

}  // namespace oru::platform::sandbox
