// Decoding of configuration files: one YAML document into an all-zero AppConfig, with the
// explicit-set markers noted for the keys the text gives.
#pragma once

#include <string_view>

#include "base/error.h"
#include "foundation/config/config.h"

namespace oru::foundation::config::internal {

// Unknown keys are ignored, explicit nulls count as not given; a value of the wrong kind (a
// bare number for a duration, a text for a model reference) is an error naming its line.
base::Result<AppConfig> DecodeConfigYAML(std::string_view text);

}  // namespace oru::foundation::config::internal
