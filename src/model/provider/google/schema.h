// Tool parameter schemas for Gemini. Its Schema object is a subset of JSON Schema (an OpenAPI
// 3.0 form) and the service refuses any member it does not know, so schemas are rewritten into
// that subset.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace oru::model::provider::google {

// The schema in the Schema subset: unknown members go, type lists become a type with nullable
// (or anyOf), type names are written as the Type enum ("OBJECT"), const becomes enum, oneOf
// becomes anyOf, local $ref are inlined, required names
// only properties that exist. Nothing when no parameters remain to declare (an object without
// properties), because the service refuses an empty properties map.
std::optional<nlohmann::ordered_json> GeminiSchema(const nlohmann::ordered_json& schema);

// Whether a member name belongs to the Schema object.
bool IsSchemaField(std::string_view name);

}  // namespace oru::model::provider::google
