#include "foundation/standard/json_util.h"

#include <limits>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

namespace detail {
void StringToJson(nlohmann::json& j, const std::string& value) { j = value; }

void StringFromJson(const nlohmann::json& j, std::string& value) {
  if (j.is_null()) return;
  if (!j.is_string()) jsonutil::Fail(j, "expected a string");
  value = j.get<std::string>();
}
}  // namespace detail

namespace jsonutil {

void Fail(const Json& j, const std::string& message) {
  throw nlohmann::detail::type_error::create(302, message, &j);
}

std::string TimeText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

base::TimePoint ParseTime(const Json& j) {
  if (!j.is_string()) Fail(j, "time must be a string");
  auto t = base::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) Fail(j, t.error().Message());
  return *t;
}

bool ReadPlain(std::string_view value, int64_t& out) {
  return value == "null" || base::JsonLiteralInt64(value, &out);
}

bool ReadPlain(std::string_view value, uint64_t& out) {
  return value == "null" || base::JsonLiteralUint64(value, &out);
}

bool ReadPlain(std::string_view value, int& out) {
  if (value == "null") return true;
  int64_t v = 0;
  // A value past int would be cut as the library cuts it: left to it.
  if (!base::JsonLiteralInt64(value, &v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool ReadPlain(std::string_view value, double& out) {
  return value == "null" || base::JsonLiteralDouble(value, &out);
}

bool ReadPlain(std::string_view value, std::string& out) {
  return value == "null" || base::JsonLiteralString(value, &out);
}

bool ReadPlainTime(std::string_view value, base::TimePoint& out) {
  if (value == "null") return true;
  std::string text;
  if (!base::JsonLiteralString(value, &text)) return false;
  auto t = base::ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

bool ReadPlainTime(std::string_view value, std::optional<base::TimePoint>& out) {
  if (value == "null") {
    out.reset();
    return true;
  }
  base::TimePoint t{};
  if (!ReadPlainTime(value, t)) return false;
  out = t;
  return true;
}

bool ReadPlain(std::string_view value, bool& out) {
  if (value == "null") return true;
  if (value != "true" && value != "false") return false;
  out = value == "true";
  return true;
}

namespace {

// The value kept in the form a parse and a write give it, as a decode of the whole record keeps
// it; only the value itself is parsed.
bool ParsedRaw(std::string_view value, base::RawJson& out) {
  auto parsed = base::ParseJson(value);
  if (!parsed) return false;
  out = ToRaw(*parsed);
  return true;
}

}  // namespace

bool ReadPlain(std::string_view value, base::RawJson& out) {
  if (value == "null") {
    out = base::RawJson();
    return true;
  }
  return ParsedRaw(value, out);
}

bool ReadPlain(std::string_view value, std::map<std::string, base::RawJson>& out) {
  if (value == "null") return true;
  std::map<std::string, base::RawJson> read;
  base::JsonMemberScanner scan(value);
  std::string_view name, member;
  while (scan.Next(&name, &member)) {
    if (!ParsedRaw(member, read[std::string(name)])) return false;
  }
  if (!scan.AtEnd()) return false;
  out = std::move(read);
  return true;
}

bool ReadPlainFields(std::string_view text, std::initializer_list<PlainField> fields) {
  base::JsonMemberScanner scan(text);
  std::string_view name, value;
  while (scan.Next(&name, &value)) {
    for (const PlainField& f : fields) {
      if (f.name != name) continue;
      if (!f.read(value, f.field)) return false;
      break;
    }
  }
  return scan.AtEnd();
}

std::string Base64Text(const std::string& bytes) { return base::Base64Encode(bytes); }

std::string ParseBase64(const Json& j) {
  if (!j.is_string()) Fail(j, "bytes must be a base64 string");
  auto b = base::Base64Decode(j.get_ref<const std::string&>());
  if (!b) Fail(j, b.error().Message());
  return *b;
}

Json Raw(const base::RawJson& raw) { return base::RawMemberToJson(raw); }

base::RawJson ToRaw(const Json& j) { return base::RawMemberFromJson(j); }

void GetRawMap(const Json& j, const char* key, std::map<std::string, base::RawJson>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) Fail(*it, std::string(key) + " must be an object");
  out.clear();
  for (auto m = it->begin(); m != it->end(); ++m) out[m.key()] = ToRaw(m.value());
}

Json RawMap(const std::map<std::string, base::RawJson>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = Raw(v);
  return out;
}

void RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) Fail(j, std::string(what) + " must be a JSON object");
}

}  // namespace jsonutil
}  // namespace oru::foundation::standard
