#pragma once

#include <string_view>

namespace oru::model::provider {

// The OpenCode gateway, by provider id or by its host in the base URL; it wants its client
// headers on every request.
bool IsOpenCodeGateway(std::string_view provider_id, std::string_view base_url);

}  // namespace oru::model::provider
