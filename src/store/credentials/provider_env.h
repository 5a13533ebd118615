// The environment variable that conventionally holds each model provider's key. These are
// variable names, not secrets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace oru::store::credentials {

// Provider id to variable name; filled once and never changed.
const std::map<std::string, std::string, std::less<>>& ProviderEnvVars();

// The variable to read a provider's key from: the first candidate (trimmed) whose variable holds
// a value, else the first non-blank candidate, else the table's row for the provider; "" when
// none is known.
std::string EnvVarFor(std::string_view provider_id, const std::vector<std::string>& candidates);

}  // namespace oru::store::credentials
