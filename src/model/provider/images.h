#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oru::model::provider {

// One entry of an image answer's "data" (OpenAI's image API and the services that copy it).
struct ImageItem {
  std::string b64_json, url, media_type, revised_prompt;
};

// The items of an image answer's "data"; other members are ignored.
base::Result<std::vector<ImageItem>> DecodeImageItems(std::string_view body);

}  // namespace oru::model::provider
