#include "foundation/standard/context_pressure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

int Rank(const PressureLevel& level) {
  if (level == kPressureEmergency) return 3;
  if (level == kPressureHard) return 2;
  if (level == kPressureSoft) return 1;
  return 0;
}

// fraction × window truncated toward zero; out-of-range products saturate instead of
// overflowing the conversion.
int64_t Limit(double fraction, int64_t window) {
  double v = std::trunc(fraction * static_cast<double>(window));
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

}  // namespace

bool AtLeast(const PressureLevel& level, const PressureLevel& other) {
  return Rank(level) >= Rank(other);
}

ContextPressure EvaluatePressure(int64_t window, int64_t projected_input_tokens,
                                 int64_t reserved_output_tokens, int64_t safety_margin_tokens,
                                 double soft_fraction, double hard_fraction,
                                 double emergency_fraction) {
  if (window < 1) window = kDefaultPressureWindow;
  int64_t soft = Limit(soft_fraction, window);
  if (soft < 1) soft = window;
  int64_t hard = std::max(Limit(hard_fraction, window), soft);
  int64_t emergency = std::max(Limit(emergency_fraction, window), hard);

  PressureLevel level = kPressureNormal;
  if (projected_input_tokens >= emergency) {
    level = kPressureEmergency;
  } else if (projected_input_tokens >= hard) {
    level = kPressureHard;
  } else if (projected_input_tokens >= soft) {
    level = kPressureSoft;
  }
  return ContextPressure{
      .window_tokens = window,
      .projected_input_tokens = projected_input_tokens,
      .reserved_output_tokens = reserved_output_tokens,
      .safety_margin_tokens = safety_margin_tokens,
      .soft_limit_tokens = soft,
      .hard_limit_tokens = hard,
      .emergency_limit_tokens = emergency,
      .level = level,
  };
}

void to_json(nlohmann::json& j, const ContextPressure& v) {
  j = nlohmann::json{
      {"window_tokens", v.window_tokens},
      {"projected_input_tokens", v.projected_input_tokens},
      {"reserved_output_tokens", v.reserved_output_tokens},
      {"safety_margin_tokens", v.safety_margin_tokens},
      {"soft_limit_tokens", v.soft_limit_tokens},
      {"hard_limit_tokens", v.hard_limit_tokens},
      {"emergency_limit_tokens", v.emergency_limit_tokens},
      {"level", v.level},
  };
}

void from_json(const nlohmann::json& j, ContextPressure& v) {
  using namespace jsonutil;
  RequireObject(j, "context pressure");
  Get(j, "window_tokens", v.window_tokens);
  Get(j, "projected_input_tokens", v.projected_input_tokens);
  Get(j, "reserved_output_tokens", v.reserved_output_tokens);
  Get(j, "safety_margin_tokens", v.safety_margin_tokens);
  Get(j, "soft_limit_tokens", v.soft_limit_tokens);
  Get(j, "hard_limit_tokens", v.hard_limit_tokens);
  Get(j, "emergency_limit_tokens", v.emergency_limit_tokens);
  Get(j, "level", v.level);
}

void to_json(nlohmann::json& j, const ContextBudget& v) {
  j = nlohmann::json{
      {"context_window", v.context_window}, {"reserved_output", v.reserved_output},
      {"system_budget", v.system_budget},   {"skill_budget", v.skill_budget},
      {"memory_budget", v.memory_budget},   {"history_budget", v.history_budget},
      {"safety_margin", v.safety_margin},
  };
  if (v.narrowed) j["narrowed"] = true;
}

void from_json(const nlohmann::json& j, ContextBudget& v) {
  using namespace jsonutil;
  RequireObject(j, "context budget");
  Get(j, "context_window", v.context_window);
  Get(j, "reserved_output", v.reserved_output);
  Get(j, "system_budget", v.system_budget);
  Get(j, "skill_budget", v.skill_budget);
  Get(j, "memory_budget", v.memory_budget);
  Get(j, "history_budget", v.history_budget);
  Get(j, "safety_margin", v.safety_margin);
  Get(j, "narrowed", v.narrowed);
}

}  // namespace oru::foundation::standard
