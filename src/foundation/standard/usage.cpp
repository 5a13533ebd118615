#include "foundation/standard/usage.h"

#include <utility>

#include "base/json.h"
#include "foundation/standard/json_util.h"
#include "foundation/standard/model.h"

namespace oru::foundation::standard {

std::string MergeCostSource(std::string_view a, std::string_view b) {
  if (a == b) return std::string(a);
  if (a.empty() || a == kCostSourceNone) return std::string(b);
  if (!b.empty() && b != kCostSourceNone) return std::string(kCostSourceMixed);
  return std::string(a);
}

void Cost::Add(const Cost& other) {
  input_cost += other.input_cost;
  output_cost += other.output_cost;
  cache_read_cost += other.cache_read_cost;
  cache_write_cost += other.cache_write_cost;
  total_cost += other.total_cost;
  if (currency.empty()) currency = other.currency;
  source = MergeCostSource(source, other.source);
}

void Usage::Add(const Usage& other) {
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  cache_read += other.cache_read;
  cache_write += other.cache_write;
  reasoning_tokens += other.reasoning_tokens;
  if (other.cost) {
    if (!cost) cost = Cost{.currency = other.cost->currency};
    cost->Add(*other.cost);
  }
  if (other.reported_cost) {
    if (!reported_cost) reported_cost = Cost{.currency = other.reported_cost->currency};
    reported_cost->Add(*other.reported_cost);
  }
  cost_source = MergeCostSource(cost_source, other.cost_source);
  if (cost_source.empty() && cost) cost_source = cost->source;
}

std::optional<Cost> CalculateCost(const Usage* usage, const ModelCostRates* rates) {
  if (usage == nullptr || rates == nullptr) return std::nullopt;
  double input_rate = rates->input_cost_per_million_tokens;
  double output_rate = rates->output_cost_per_million_tokens;
  double cache_read_rate = rates->cache_read_cost_per_million;
  double cache_write_rate = rates->cache_write_cost_per_million;
  const int64_t prompt = usage->input_tokens + usage->cache_read + usage->cache_write;
  for (const CostTier& tier : rates->tiers) {
    if (tier.threshold_size <= 0 || tier.threshold_size >= prompt) continue;
    if (tier.input_cost_per_million_tokens > 0) input_rate = tier.input_cost_per_million_tokens;
    if (tier.output_cost_per_million_tokens > 0) output_rate = tier.output_cost_per_million_tokens;
    if (tier.cache_read_cost_per_million > 0) cache_read_rate = tier.cache_read_cost_per_million;
    if (tier.cache_write_cost_per_million > 0) cache_write_rate = tier.cache_write_cost_per_million;
  }
  auto per_million = [](double rate, int64_t tokens) {
    return rate * (static_cast<double>(tokens) / 1000000.0);
  };
  Cost cost;
  cost.input_cost = per_million(input_rate, usage->input_tokens);
  cost.output_cost = per_million(output_rate, usage->output_tokens);
  if (usage->cache_read > 0 && cache_read_rate > 0) {
    cost.cache_read_cost = per_million(cache_read_rate, usage->cache_read);
  }
  if (usage->cache_write > 0 && cache_write_rate > 0) {
    cost.cache_write_cost = per_million(cache_write_rate, usage->cache_write);
  }
  cost.total_cost =
      ((cost.input_cost + cost.output_cost) + cost.cache_read_cost) + cost.cache_write_cost;
  cost.currency = "USD";
  cost.source = std::string(kCostSourceRates);
  return cost;
}

std::optional<Cost> CalculateUsageCost(const Usage* usage, const Model* model) {
  if (model == nullptr || !model->cost_rates) return std::nullopt;
  return CalculateCost(usage, &*model->cost_rates);
}

std::optional<Cost> ResolveUsageCost(Usage* usage, const ModelCostRates* rates,
                                     const Model* model) {
  if (usage == nullptr) return std::nullopt;
  if (usage->reported_cost) {
    Cost cost = *usage->reported_cost;
    cost.source = std::string(kCostSourcePlatform);
    if (cost.currency.empty()) cost.currency = "USD";
    const double parts =
        cost.input_cost + cost.output_cost + cost.cache_read_cost + cost.cache_write_cost;
    if (cost.total_cost == 0 && parts != 0) cost.total_cost = parts;
    usage->cost = cost;
    usage->cost_source = std::string(kCostSourcePlatform);
    return cost;
  }
  if (rates == nullptr && model != nullptr && model->cost_rates) rates = &*model->cost_rates;
  std::optional<Cost> cost = CalculateCost(usage, rates);
  usage->cost = cost;
  if (!cost) {
    usage->cost_source = std::string(kCostSourceNone);
    return std::nullopt;
  }
  usage->cost_source = cost->source;
  return cost;
}

using jsonutil::Get;
using jsonutil::Json;

void to_json(Json& j, const Cost& v) {
  j = Json{{"input_cost", v.input_cost}, {"output_cost", v.output_cost}};
  if (v.cache_read_cost != 0) j["cache_read_cost"] = v.cache_read_cost;
  if (v.cache_write_cost != 0) j["cache_write_cost"] = v.cache_write_cost;
  j["total_cost"] = v.total_cost;
  j["currency"] = v.currency;
  if (!v.source.empty()) j["source"] = v.source;
}

void from_json(const Json& j, Cost& v) {
  jsonutil::RequireObject(j, "Cost");
  Get(j, "input_cost", v.input_cost);
  Get(j, "output_cost", v.output_cost);
  Get(j, "cache_read_cost", v.cache_read_cost);
  Get(j, "cache_write_cost", v.cache_write_cost);
  Get(j, "total_cost", v.total_cost);
  Get(j, "currency", v.currency);
  Get(j, "source", v.source);
}

namespace {

bool ReadCost(std::string_view value, Cost& c) {
  using jsonutil::Plain;
  return jsonutil::ReadPlainFields(
      value, {Plain("input_cost", c.input_cost), Plain("output_cost", c.output_cost),
              Plain("cache_read_cost", c.cache_read_cost),
              Plain("cache_write_cost", c.cache_write_cost), Plain("total_cost", c.total_cost),
              Plain("currency", c.currency), Plain("source", c.source)});
}

// A null empties an optional cost, as Get does.
jsonutil::PlainField PlainCost(std::string_view name, std::optional<Cost>& field) {
  return jsonutil::PlainBy<jsonutil::ReadPlainHeld<ReadCost, Cost, std::optional>>(name, field);
}

bool ReadUsage(std::string_view text, Usage& u) {
  using jsonutil::Plain;
  return jsonutil::ReadPlainFields(
      text, {Plain("input_tokens", u.input_tokens), Plain("output_tokens", u.output_tokens),
             Plain("cache_read", u.cache_read), Plain("cache_write", u.cache_write),
             Plain("reasoning_tokens", u.reasoning_tokens), PlainCost("cost", u.cost),
             PlainCost("reported_cost", u.reported_cost), Plain("cost_source", u.cost_source)});
}

}  // namespace

std::optional<Usage> UsageFromStrictObject(std::string_view text) {
  return jsonutil::ReadPlainRecord<ReadUsage, Usage>(text);
}

void to_json(Json& j, const Usage& v) {
  j = Json{{"input_tokens", v.input_tokens}, {"output_tokens", v.output_tokens}};
  if (v.cache_read != 0) j["cache_read"] = v.cache_read;
  if (v.cache_write != 0) j["cache_write"] = v.cache_write;
  if (v.reasoning_tokens != 0) j["reasoning_tokens"] = v.reasoning_tokens;
  if (v.cost) j["cost"] = *v.cost;
  if (v.reported_cost) j["reported_cost"] = *v.reported_cost;
  if (!v.cost_source.empty()) j["cost_source"] = v.cost_source;
}

void from_json(const Json& j, Usage& v) {
  jsonutil::RequireObject(j, "Usage");
  Get(j, "input_tokens", v.input_tokens);
  Get(j, "output_tokens", v.output_tokens);
  Get(j, "cache_read", v.cache_read);
  Get(j, "cache_write", v.cache_write);
  Get(j, "reasoning_tokens", v.reasoning_tokens);
  Get(j, "cost", v.cost);
  Get(j, "reported_cost", v.reported_cost);
  Get(j, "cost_source", v.cost_source);
}

namespace {
void PutRate(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
}  // namespace

void to_json(Json& j, const CostTier& v) {
  j = Json{{"input_cost_per_m", v.input_cost_per_million_tokens},
           {"output_cost_per_m", v.output_cost_per_million_tokens}};
  PutRate(j, "cache_read_cost_per_m", v.cache_read_cost_per_million);
  PutRate(j, "cache_write_cost_per_m", v.cache_write_cost_per_million);
  if (!v.threshold_type.empty()) j["threshold_type"] = v.threshold_type;
  if (v.threshold_size != 0) j["threshold_size"] = v.threshold_size;
}

void from_json(const Json& j, CostTier& v) {
  jsonutil::RequireObject(j, "CostTier");
  Get(j, "input_cost_per_m", v.input_cost_per_million_tokens);
  Get(j, "output_cost_per_m", v.output_cost_per_million_tokens);
  Get(j, "cache_read_cost_per_m", v.cache_read_cost_per_million);
  Get(j, "cache_write_cost_per_m", v.cache_write_cost_per_million);
  Get(j, "threshold_type", v.threshold_type);
  Get(j, "threshold_size", v.threshold_size);
}

void to_json(Json& j, const ModelCostRates& v) {
  j = Json{{"input_cost_per_m", v.input_cost_per_million_tokens},
           {"output_cost_per_m", v.output_cost_per_million_tokens}};
  PutRate(j, "cache_read_cost_per_m", v.cache_read_cost_per_million);
  PutRate(j, "cache_write_cost_per_m", v.cache_write_cost_per_million);
  PutRate(j, "input_audio_cost_per_m", v.input_audio_cost_per_million);
  PutRate(j, "output_audio_cost_per_m", v.output_audio_cost_per_million);
  PutRate(j, "reasoning_cost_per_m", v.reasoning_cost_per_million);
  if (!v.tiers.empty()) j["tiers"] = v.tiers;
}

void from_json(const Json& j, ModelCostRates& v) {
  jsonutil::RequireObject(j, "ModelCostRates");
  Get(j, "input_cost_per_m", v.input_cost_per_million_tokens);
  Get(j, "output_cost_per_m", v.output_cost_per_million_tokens);
  Get(j, "cache_read_cost_per_m", v.cache_read_cost_per_million);
  Get(j, "cache_write_cost_per_m", v.cache_write_cost_per_million);
  Get(j, "input_audio_cost_per_m", v.input_audio_cost_per_million);
  Get(j, "output_audio_cost_per_m", v.output_audio_cost_per_million);
  Get(j, "reasoning_cost_per_m", v.reasoning_cost_per_million);
  Get(j, "tiers", v.tiers);
}

void to_json(Json& j, const ContextUsage& v) {
  j = Json{{"tokens", v.tokens}, {"context_window", v.context_window}, {"percent", v.percent}};
}

void from_json(const Json& j, ContextUsage& v) {
  jsonutil::RequireObject(j, "ContextUsage");
  Get(j, "tokens", v.tokens);
  Get(j, "context_window", v.context_window);
  Get(j, "percent", v.percent);
}

}  // namespace oru::foundation::standard
