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
// Same refusals (numbers included: what validates also parses), without building a value.
Result<void> ValidateJsonStrict(std::string_view text);
// Plain parse for tolerant readers: duplicate names (the last wins), invalid UTF-8 and lone
// surrogates (each becomes U+FFFD) are accepted. Errors begin with "json: ".
Result<Json> ParseJson(std::string_view text);
// ParseJson that keeps, of a top-level object, only the named members: the rest is read and
// checked (the same errors) but never built, which is far cheaper for large values.
Result<Json> ParseJsonMembers(std::string_view text, const std::vector<std::string_view>& keys);

// Where one top-level member of strict JSON text lies, found without reading the rest as a
// parser would: for readers of one member of large values that were checked already.
struct JsonMember {
  enum class Found { kYes, kNo, kUnknown };
  Found found = Found::kUnknown;  // kUnknown: the text needs a parser (not an object, a name
                                  // written with escapes, or text that is not strict JSON)
  std::string_view value;         // the member's value as written, when kYes (the last one)
};
JsonMember FindTopLevelMember(std::string_view strict_text, std::string_view key);

namespace json_detail {
// A walk over the items of one container; what the scanners below share.
struct ItemWalk {
  std::string_view t;
  size_t i = 0;
  bool started = false;
  bool at_end = false;
  // Steps to the next item of a container opened by open and closed by close; false at its end
  // (at_end set) or where the text needs a parser.
  bool Advance(char open, char close);
  // The value that starts here, stepped over.
  bool Value(std::string_view* value);
  void Space();
};
}  // namespace json_detail

// Walks the top-level members of strict JSON text in their order, each value as written, without
// reading the values as a parser would.
class JsonMemberScanner {
 public:
  explicit JsonMemberScanner(std::string_view strict_text) : w_{.t = strict_text} {}
  // The next member; false at the end of the object, or where the text needs a parser.
  bool Next(std::string_view* name, std::string_view* value);
  // Once Next gave false: whether that was the end of the object (not text that needs a parser:
  // not an object, a name written with escapes, or text that is not strict JSON).
  bool AtEnd() const { return w_.at_end; }

 private:
  json_detail::ItemWalk w_;
};

// The same for the elements of a strict JSON array.
class JsonElementScanner {
 public:
  explicit JsonElementScanner(std::string_view strict_text) : w_{.t = strict_text} {}
  // The next element; false at the end of the array, or where the text needs a parser.
  bool Next(std::string_view* value) { return w_.Advance('[', ']') && w_.Value(value); }
  // Once Next gave false: whether that was the end of the array.
  bool AtEnd() const { return w_.at_end; }

 private:
  json_detail::ItemWalk w_;
};

// What ParseJson and a get of the value make of a literal of strict JSON, for the plain forms
// alone: an integer in the int64 range, any number as a double, a string. False for any other
// form, which only the parser decides.
bool JsonLiteralInt64(std::string_view literal, int64_t* out);
// A non-negative integer in the uint64 range.
bool JsonLiteralUint64(std::string_view literal, uint64_t* out);
bool JsonLiteralDouble(std::string_view literal, double* out);
bool JsonLiteralString(std::string_view literal, std::string* out);

// Serialises a value as nlohmann's dump does (compact when indent < 0); invalid UTF-8 in a
// string fails ("json: invalid UTF-8 byte ...") instead of throwing.
Result<std::string> DumpJson(const Json& value, int indent = -1, char indent_char = ' ');
Result<std::string> DumpJson(const OrderedJson& value, int indent = -1, char indent_char = ' ');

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
  // Trusted bytes (already checked or produced by us); no validation, and not KnownValid.
  static RawJson Unchecked(std::string text);
  // Compact serialisation of a value.
  static RawJson FromJson(const Json& value);

  bool Empty() const { return bytes_.empty(); }
  const std::string& Bytes() const { return bytes_; }
  // "null" counts as present but null.
  bool IsNull() const;
  Result<Json> Parse() const;
  // Whether the bytes are known to be strict JSON (made by FromText or FromJson, or passed
  // Check), so a check may skip scanning them again.
  bool KnownValid() const { return known_valid_; }
  // Checks bytes kept unchecked as FromText would; once they pass they count as KnownValid.
  Result<void> Check();

  bool operator==(const RawJson& other) const { return bytes_ == other.bytes_; }

 private:
  RawJson(std::string bytes, bool known_valid)
      : bytes_(std::move(bytes)), known_valid_(known_valid) {}
  std::string bytes_;
  bool known_valid_ = false;
};

// Writes raw bytes into a json value (for embedding a RawJson in a record's to_json); an empty
// RawJson becomes null.
Json RawToJson(const RawJson& raw);

// A raw member of a record, kept exactly. Valid bytes are kept compact (white space between
// tokens dropped, so a written record stays one line) but otherwise unchanged: member order,
// number digits and string escapes. Where a json value cannot hold that (a different order,
// integers past 64 bits) the bytes ride in the value under a mark that WriteJson and
// RawJson::FromJson write out verbatim and RawMemberFromJson reads back; plain dump() does not
// know the mark. Bytes that are not strict JSON (a reply cut at the output limit) are kept as a
// JSON string. An empty RawJson becomes null.
Json RawMemberToJson(const RawJson& raw);
// The raw value of a member made by RawMemberToJson, or read from parsed text.
RawJson RawMemberFromJson(const Json& value);
// Compact text of a value, invalid UTF-8 replaced by U+FFFD; raw members written as kept.
std::string WriteJson(const Json& value);
// JSON text without the white space between tokens, otherwise unchanged (the text is taken to
// be valid JSON; it is not checked).
std::string CompactJsonText(std::string_view text);

}  // namespace oru::base
