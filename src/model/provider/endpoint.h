// Where a configured endpoint's credentials may go.
#pragma once

#include <optional>
#include <string_view>

#include "base/url.h"

namespace oru::model::provider {

// The origin of an http or https URL with a host; none for anything else.
std::optional<base::UrlOrigin> HttpOrigin(std::string_view url);

}  // namespace oru::model::provider
