// Typed JSON decoding that reports failures as errors: the strict parse of base/json.h followed
// by the type's from_json. Where from_json reads members through base/json_fields.h, the error
// names the member ("json: /tools/1/name: type must be string, but is number"). Included by
// .cpp files only; it pulls in the full JSON library.
#pragma once

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fields.h"

namespace oru::base {

namespace json_detail {
// "json: <path>: <what>", with nlohmann's "[json.exception...] " tag dropped.
Error DecodeFailure(std::string_view path, std::string_view what);
}  // namespace json_detail

// The value as T through its from_json; no exception leaves.
template <typename T>
Result<T> FromJson(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const JsonMemberError& e) {
    return json_detail::DecodeFailure(e.Path(), e.Message());
  } catch (const std::exception& e) {
    return json_detail::DecodeFailure("", e.what());
  }
}

// Parses text strictly (ParseJsonStrict) and decodes it as T.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  Json j = ORU_TRY(ParseJsonStrict(text));
  return FromJson<T>(j);
}

}  // namespace oru::base
