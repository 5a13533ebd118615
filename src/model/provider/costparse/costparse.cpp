#include "model/provider/costparse/costparse.h"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"

namespace oru::model::provider::costparse {

namespace {

constexpr std::string_view kAmountFields[] = {"total_cost_usd", "cost_usd", "total_cost", "cost"};

using base::ascii::TrimSpace;

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

std::optional<standard::Cost> FromUsageValue(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string_view name : kAmountFields) {
    auto it = usage.find(name);
    if (it == usage.end()) continue;
    fields.emplace_back(std::string(name), base::RawJson::FromJson(*it).Bytes());
  }
  return FromFields(fields);
}

}  // namespace

std::optional<double> parseAmount(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s == "null") return std::nullopt;
  if (s.front() == '"') {
    s.remove_prefix(1);
    if (!s.empty() && s.back() == '"') s.remove_suffix(1);
    s = TrimSpace(s);
    if (s.empty()) return std::nullopt;
  }
  if (!IsJsonNumber(s)) return std::nullopt;
  std::string text(s);
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<standard::Cost> FromFields(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    if (auto amount = parseAmount(value)) {
      standard::Cost cost;
      cost.total_cost = *amount;
      cost.currency = "USD";
      return cost;
    }
  }
  return std::nullopt;
}

std::optional<standard::Cost> FromUsage(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  auto v = base::ParseJson(raw);
  if (!v) return std::nullopt;
  return FromUsageValue(*v);
}

std::optional<standard::Cost> FromUsagePayloadValue(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  // Every member of the shape must have its type, or the payload is not read at all.
  const nlohmann::json* top = nullptr;
  const nlohmann::json* nested[3] = {nullptr, nullptr, nullptr};
  const char* parents[3] = {"response", "message", "data"};
  if (auto it = payload.find("usage"); it != payload.end() && !it->is_null()) top = &*it;
  for (int i = 0; i < 3; ++i) {
    auto it = payload.find(parents[i]);
    if (it == payload.end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    if (auto u = it->find("usage"); u != it->end() && !u->is_null()) nested[i] = &*u;
  }
  if (top != nullptr) {
    if (auto c = FromUsageValue(*top)) return c;
  }
  for (const nlohmann::json* u : nested) {
    if (u == nullptr) continue;
    if (auto c = FromUsageValue(*u)) return c;
  }
  return std::nullopt;
}

std::optional<standard::Cost> FromUsagePayload(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  auto v = base::ParseJson(raw);
  if (!v) return std::nullopt;
  return FromUsagePayloadValue(*v);
}

}  // namespace oru::model::provider::costparse
