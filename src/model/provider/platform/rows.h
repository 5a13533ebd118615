// Shorthand for writing the catalogue tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/provider/platform/platform.h"

namespace oru::model::provider::platform {

// "D- S+ …" sets the flags D developer role, S store, E reasoning effort, U usage in streaming,
// X strict mode, R reasoning content on assistant messages, G thinking signature, L long cache
// retention.
CompatOverrides Flags(std::string_view flags, std::string max_tokens_field = {},
                      std::string thinking_format = {});
// A header patch with a string value.
Patch Header(std::string name, std::string value);
// A platform row without auth, headers or session header.
Entry Row(std::vector<std::string> provider_ids, std::vector<std::string> host_suffixes,
          ReasoningEcho reasoning, CompatOverrides compat, std::string uniqueness);

}  // namespace oru::model::provider::platform
