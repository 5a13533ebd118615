// Token usage, cost and the price arithmetic of model rates with prompt-size tiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace oru::foundation::standard {

struct Model;

// Where a cost comes from.
inline constexpr std::string_view kCostSourceRates = "rates";
inline constexpr std::string_view kCostSourcePlatform = "platform";
inline constexpr std::string_view kCostSourceNone = "none";
inline constexpr std::string_view kCostSourceMixed = "mixed";

struct Cost {
  double input_cost = 0;
  double output_cost = 0;
  double cache_read_cost = 0;
  double cache_write_cost = 0;
  double total_cost = 0;
  std::string currency;
  std::string source;

  // Adds the amounts; takes the other's currency when this has none (currencies are never
  // compared); merges the sources.
  void Add(const Cost& other);
  bool operator==(const Cost&) const = default;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t reasoning_tokens = 0;
  std::optional<Cost> cost;
  std::optional<Cost> reported_cost;  // the price the service reported
  std::string cost_source;

  // Input, output, cache read and cache write; reasoning tokens are not added.
  int64_t TotalTokens() const { return input_tokens + output_tokens + cache_read + cache_write; }
  Usage Clone() const { return *this; }
  void Add(const Usage& other);
  bool operator==(const Usage&) const = default;
};

// Rates that replace the base rates above a prompt size.
struct CostTier {
  double input_cost_per_million_tokens = 0;
  double output_cost_per_million_tokens = 0;
  double cache_read_cost_per_million = 0;
  double cache_write_cost_per_million = 0;
  std::string threshold_type;  // carried, not interpreted
  int64_t threshold_size = 0;  // prompt tokens above which the tier applies

  bool operator==(const CostTier&) const = default;
};

// US dollars per million tokens. Audio and reasoning rates are carried for display only.
struct ModelCostRates {
  double input_cost_per_million_tokens = 0;
  double output_cost_per_million_tokens = 0;
  double cache_read_cost_per_million = 0;
  double cache_write_cost_per_million = 0;
  double input_audio_cost_per_million = 0;
  double output_audio_cost_per_million = 0;
  double reasoning_cost_per_million = 0;
  std::vector<CostTier> tiers;

  bool operator==(const ModelCostRates&) const = default;
};

// How full the context is.
struct ContextUsage {
  int64_t tokens = 0;
  int64_t context_window = 0;
  double percent = 0;  // tokens / window * 100, not rounded

  bool operator==(const ContextUsage&) const = default;
};

// Merges two cost sources: equal stays; an empty or "none" side yields the other; two
// different real sources give "mixed".
std::string MergeCostSource(std::string_view a, std::string_view b);

// The cost of a usage at the rates (tiers applied), or nothing when either is missing.
std::optional<Cost> CalculateCost(const Usage* usage, const ModelCostRates* rates);
// CalculateCost with the model's rates.
std::optional<Cost> CalculateUsageCost(const Usage* usage, const Model* model);
// Sets the usage's cost and source: a reported cost wins ("platform"), else the given rates or
// the model's. Returns the cost, or nothing.
std::optional<Cost> ResolveUsageCost(Usage* usage, const ModelCostRates* rates, const Model* model);

void to_json(nlohmann::json& j, const Cost& v);
void from_json(const nlohmann::json& j, Cost& v);
void to_json(nlohmann::json& j, const Usage& v);
void from_json(const nlohmann::json& j, Usage& v);
// A usage read from the strict JSON text of an object as from_json reads it, without building a
// value; nothing when the text holds a form that only from_json decides (an escape, a number of
// another kind, a member of another type), for the caller to decode through a value.
std::optional<Usage> UsageFromStrictObject(std::string_view text);
void to_json(nlohmann::json& j, const CostTier& v);
void from_json(const nlohmann::json& j, CostTier& v);
void to_json(nlohmann::json& j, const ModelCostRates& v);
void from_json(const nlohmann::json& j, ModelCostRates& v);
void to_json(nlohmann::json& j, const ContextUsage& v);
void from_json(const nlohmann::json& j, ContextUsage& v);

}  // namespace oru::foundation::standard
