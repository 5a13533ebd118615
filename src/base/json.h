// JSON: nlohmann-json for values, plus a strict layer (I-JSON: no duplicate member names, valid
// UTF-8, no lone surrogates), a raw value that keeps its exact bytes, and the RFC 8785 canonical
// form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace oru::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text as one JSON value, refusing duplicate member names, invalid UTF-8, lone
// surrogates in escapes, and trailing content. Errors begin with "json: ".
Result<Json> ParseJsonStrict(std::string_view text);
// Same refusals, without building a value (number magnitudes are not checked).
Result<void> ValidateJsonStrict(std::string_view text);
// Plain parse for tolerant readers: duplicate names (the last wins), invalid UTF-8 and lone
// surrogates (each becomes U+FFFD) are accepted. Errors begin with "json: ".
Result<Json> ParseJson(std::string_view text);
// ParseJson that keeps, of a top-level object, only the named members: the rest is read and
// checked (the same errors) but never built, which is far cheaper for large values.
Result<Json> ParseJsonMembers(std::string_view text, const std::vector<std::string_view>& keys);

// RFC 8785 (JCS) canonical text: members sorted by UTF-16 code units, no white space, numbers in
// ECMAScript's shortest round-trip form, strings with the minimal escapes.
Result<std::string> CanonicalJson(const Json& value);
// How CanonicalJsonText writes integer literals (numbers without fraction or exponent):
// as IEEE doubles like every other number (RFC 8785), or exactly as written, so that integers
// beyond 2^53 keep all their digits.
enum class JsonIntegers { kAsDouble, kAsWritten };
// Canonical form of JSON text (parsed strictly first).
Result<std::string> CanonicalJsonText(std::string_view text,
                                      JsonIntegers integers = JsonIntegers::kAsDouble);

// A JSON value kept as the exact bytes it arrived as. Empty means absent.
class RawJson {
 public:
  RawJson() = default;
  // Checks that text is one strict JSON value and keeps it unchanged.
  static Result<RawJson> FromText(std::string_view text);
  // Trusted bytes (already checked or produced by us); no validation.
  static RawJson Unchecked(std::string text);
  // Compact serialisation of a value.
  static RawJson FromJson(const Json& value);

  bool Empty() const { return bytes_.empty(); }
  const std::string& Bytes() const { return bytes_; }
  // "null" counts as present but null.
  bool IsNull() const;
  Result<Json> Parse() const;

  bool operator==(const RawJson& other) const = default;

 private:
  explicit RawJson(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// Writes raw bytes into a json value (for embedding a RawJson in a record's to_json); an empty
// RawJson becomes null.
Json RawToJson(const RawJson& raw);

}  // namespace oru::base
