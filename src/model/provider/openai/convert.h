// The OpenAI Chat Completions request body of a ModelRequest, shaped by the model's compat
// settings (internal to the package; the provider and its tests include it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::openai {

namespace standard = foundation::standard;

// The model's compat record, or the fixed one used for models without it.
standard::ModelCompat compatInForce(const standard::Model& model);

// The body without "stream" and without the thinking dialect's patches. The only error is an
// audio content of a type the protocol cannot carry.
base::Result<nlohmann::json> ConvertRequest(const standard::ModelRequest& request);

// The body as sent: ConvertRequest's value after edit, in the compact text of nlohmann's dump
// (invalid UTF-8 replaced). The history is written straight to text, not built as values first.
base::Result<std::string> WriteRequestBody(const standard::ModelRequest& request,
                                           const std::function<void(nlohmann::json&)>& edit);

// The content part of one media content, or nothing for content that is not media (or media
// known only by address, except images).
base::Result<std::optional<nlohmann::json>> openAIInputPart(const standard::Content& content);

// A "file" part: base64 data and a name that carries an extension where the type gives one.
nlohmann::json openAIFilePart(std::string_view name, std::string_view media_type,
                              std::string_view data);

}  // namespace oru::model::provider::openai
