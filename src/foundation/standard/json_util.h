// JSON helpers for this package's to_json/from_json (included by .cpp files only; it pulls in
// the full JSON library). Decoding follows the usual rules of the wire format: a missing key or
// null leaves a plain field untouched, null clears an optional one.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cow.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/time.h"
#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard::jsonutil {

using Json = nlohmann::json;

// Throws the JSON library's error type, so decoders fail like the library's own.
[[noreturn]] void Fail(const Json& j, const std::string& message);

std::string TimeText(base::TimePoint t);
base::TimePoint ParseTime(const Json& j);

// Bytes as standard base64 and back.
std::string Base64Text(const std::string& bytes);
std::string ParseBase64(const Json& j);

// A raw member kept as written (see base::RawMemberToJson); write records holding one with
// base::WriteJson or base::RawJson::FromJson, not dump().
Json Raw(const base::RawJson& raw);
base::RawJson ToRaw(const Json& j);

inline bool Has(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

template <typename T>
void Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) base::json_detail::InMember(key, [&] { it->get_to(out); });
}

// An optional member (std::optional or base::Cow): null empties it.
template <typename T, template <typename> class Holder>
requires std::same_as<Holder<T>, std::optional<T>> || std::same_as<Holder<T>, base::Cow<T>>
void Get(const Json& j, const char* key, Holder<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  T value{};
  base::json_detail::InMember(key, [&] { it->get_to(value); });
  out = std::move(value);
}

inline void GetTime(const Json& j, const char* key, base::TimePoint& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) {
    base::json_detail::InMember(key, [&] { out = ParseTime(*it); });
  }
}

inline void GetTime(const Json& j, const char* key, std::optional<base::TimePoint>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  base::json_detail::InMember(key, [&] { out = ParseTime(*it); });
}

inline void GetBytes(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) {
    base::json_detail::InMember(key, [&] { out = ParseBase64(*it); });
  }
}

// A raw member keeps its value; null reads as empty, the form empty raw values are written in.
inline void GetRaw(const Json& j, const char* key, base::RawJson& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = it->is_null() ? base::RawJson() : ToRaw(*it);
}

void GetRawMap(const Json& j, const char* key, std::map<std::string, base::RawJson>& out);
Json RawMap(const std::map<std::string, base::RawJson>& m);

// An object is required for records.
void RequireObject(const Json& j, const char* what);

// Members written only when not empty or zero, the wire format's omit rule.
inline void PutStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <typename T>
void PutList(Json& j, const char* key, const std::vector<T>& list) {
  if (!list.empty()) j[key] = list;
}

inline void PutTimeUnlessZero(Json& j, const char* key, base::TimePoint t) {
  if (!base::IsZeroTime(t)) j[key] = TimeText(t);
}

// Readers of a member's value as written in strict JSON text, for decoders of frequent records
// that skip building a value. Each makes of the value what Get (GetTime) makes of it, a null
// included, and gives false for a form that only Get decides: the decoder then goes through Get.
bool ReadPlain(std::string_view value, int64_t& out);
bool ReadPlain(std::string_view value, uint64_t& out);
bool ReadPlain(std::string_view value, int& out);
bool ReadPlain(std::string_view value, double& out);
bool ReadPlain(std::string_view value, std::string& out);
template <typename Tag>
bool ReadPlain(std::string_view value, TypedString<Tag>& out) {
  if (value == "null") return true;
  std::string s;
  if (!base::JsonLiteralString(value, &s)) return false;
  out = TypedString<Tag>(std::move(s));
  return true;
}
bool ReadPlainTime(std::string_view value, base::TimePoint& out);
bool ReadPlainTime(std::string_view value, std::optional<base::TimePoint>& out);
bool ReadPlain(std::string_view value, bool& out);
// A raw member as GetRaw reads it, and a map of them as GetRawMap does.
bool ReadPlain(std::string_view value, base::RawJson& out);
bool ReadPlain(std::string_view value, std::map<std::string, base::RawJson>& out);
// A fresh record read by read(text, record) (a reader of its fields); nullopt where it gives
// false.
template <auto Read, typename T>
std::optional<T> ReadPlainRecord(std::string_view text) {
  T v{};
  if (!Read(text, v)) return std::nullopt;
  return v;
}
// A record read by a function that gives it, or nullopt where it leaves the text to the parser.
template <auto FromText, typename T>
bool ReadPlainFrom(std::string_view value, T& out) {
  auto v = FromText(value);
  if (!v) return false;
  out = std::move(*v);
  return true;
}
// An optional record (std::optional or base::Cow) read by read(value, record): null empties it.
template <auto Read, typename T, template <typename> class Holder>
bool ReadPlainHeld(std::string_view value, Holder<T>& out) {
  if (value == "null") {
    out.reset();
    return true;
  }
  return ReadPlainFrom<ReadPlainRecord<Read, T>>(value, out);
}
// An optional record whose present form only Get decides.
template <typename Holder>
bool ReadPlainNullOnly(std::string_view value, Holder& out) {
  if (value != "null") return false;
  out.reset();
  return true;
}

// A member of a record as such a decoder reads it: its name, and the reader of its field.
struct PlainField {
  std::string_view name;
  bool (*read)(std::string_view value, void* field);
  void* field;
};
template <typename T>
PlainField Plain(std::string_view name, T& field) {
  return {name, [](std::string_view v, void* f) { return ReadPlain(v, *static_cast<T*>(f)); },
          &field};
}
// A member read by read(value, field).
template <auto Read, typename T>
PlainField PlainBy(std::string_view name, T& field) {
  return {name, [](std::string_view v, void* f) { return Read(v, *static_cast<T*>(f)); }, &field};
}
template <typename T>
PlainField PlainTime(std::string_view name, T& field) {
  return {name, [](std::string_view v, void* f) { return ReadPlainTime(v, *static_cast<T*>(f)); },
          &field};
}
// Reads the members of the strict JSON text of an object into their fields, skipping members of
// other names as Get does; false where a field's reader gives false or the text needs a parser.
bool ReadPlainFields(std::string_view text, std::initializer_list<PlainField> fields);

}  // namespace oru::foundation::standard::jsonutil
