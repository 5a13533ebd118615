// Reads the price of a call that a provider or gateway reports inside its usage object, under
// one of several member names and sometimes as a string, into a Cost in US dollars.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/usage.h"

namespace oru::model::provider::costparse {

namespace standard = foundation::standard;

// A payload whose `usage`, `response.usage`, `message.usage` or `data.usage` (first that gives
// a cost wins) reports an amount. Nothing when the text is not such a JSON object.
std::optional<standard::Cost> FromUsagePayload(std::string_view raw);
// The same for an already decoded payload.
std::optional<standard::Cost> FromUsagePayloadValue(const nlohmann::json& payload);
// One usage object: `total_cost_usd`, `cost_usd`, `total_cost`, `cost`, in that order.
std::optional<standard::Cost> FromUsage(std::string_view raw);
// The first (name, raw JSON value) pair with a usable amount.
std::optional<standard::Cost> FromFields(
    const std::vector<std::pair<std::string, std::string>>& fields);
// A finite amount of 0 or more, written as a JSON number, possibly inside double quotes.
std::optional<double> parseAmount(std::string_view raw);

}  // namespace oru::model::provider::costparse
