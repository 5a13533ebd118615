// The OpenAI Responses API request body of a ModelRequest: the prepared history as input items,
// reasoning of earlier turns replayed from its encrypted state, function tools (internal to the
// package; the provider and its tests include it).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::responses {

namespace standard = foundation::standard;

// The body without "stream". Errors: content the protocol cannot carry (a permanent
// standard.invalid_contract structured error) and a tool schema that does not decode.
base::Result<nlohmann::json> ConvertRequest(const standard::ModelRequest& request);

// GPT-5 models, except the chat and pro variants.
bool isGPT5Family(std::string_view model_id);

// The file name sent with a file part: "input-file" for a blank name, an extension added from
// the media type when the name has no dot.
std::string fileName(std::string_view name, std::string_view media_type);

}  // namespace oru::model::provider::responses
