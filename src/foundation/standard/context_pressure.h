// How full the next prompt makes the model's context window, as a pressure level that decides
// pruning and compaction, and the token budget of one request.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

// In rising order; any other value, the empty one included, ranks like "normal".
using PressureLevel = TypedString<struct PressureLevelTag>;
inline constexpr PressureLevel::Literal kPressureNormal{"normal"};
inline constexpr PressureLevel::Literal kPressureSoft{"soft"};
inline constexpr PressureLevel::Literal kPressureHard{"hard"};
inline constexpr PressureLevel::Literal kPressureEmergency{"emergency"};

// The window assumed when the model reports none.
inline constexpr int64_t kDefaultPressureWindow = 128000;

// True when level ranks at or above other.
bool AtLeast(const PressureLevel& level, const PressureLevel& other);

struct ContextPressure {
  int64_t window_tokens = 0;
  int64_t projected_input_tokens = 0;
  int64_t reserved_output_tokens = 0;  // reported only
  int64_t safety_margin_tokens = 0;    // reported only
  int64_t soft_limit_tokens = 0;
  int64_t hard_limit_tokens = 0;
  int64_t emergency_limit_tokens = 0;
  PressureLevel level;

  bool operator==(const ContextPressure&) const = default;
};

// The token budget of one request as split by the context manager.
struct ContextBudget {
  int64_t context_window = 0;
  int64_t reserved_output = 0;
  int64_t system_budget = 0;
  int64_t skill_budget = 0;
  int64_t memory_budget = 0;
  int64_t history_budget = 0;
  int64_t safety_margin = 0;
  bool narrowed = false;  // the budgets had to be scaled down to fit the window

  bool operator==(const ContextBudget&) const = default;
};

// Classifies the projected input against limits taken as fractions of the window (truncated
// toward zero, each at least the one below it). Reserved output and safety margin are only
// carried into the result.
ContextPressure EvaluatePressure(int64_t window, int64_t projected_input_tokens,
                                 int64_t reserved_output_tokens, int64_t safety_margin_tokens,
                                 double soft_fraction, double hard_fraction,
                                 double emergency_fraction);

void to_json(nlohmann::json& j, const ContextPressure& v);
void from_json(const nlohmann::json& j, ContextPressure& v);
void to_json(nlohmann::json& j, const ContextBudget& v);
void from_json(const nlohmann::json& j, ContextBudget& v);

}  // namespace oru::foundation::standard
