#include "foundation/config/field_json.h"

#include <cstdint>

#include "base/json_decode.h"

namespace oru::foundation::config {

bool JsonWriter::Write(const SecretSetting& s, OrderedJson& j) {
  if (s.ref) {
    Write(*s.ref, j);
  } else {
    j = "***";
  }
  return s.Empty();
}

bool JsonWriter::Write(const standard::ModelRef& m, OrderedJson& j) {
  j = OrderedJson::object();
  j["provider_id"] = m.provider_id.String();
  j["model_id"] = m.model_id.String();
  return m.provider_id.Empty() && m.model_id.Empty();
}

bool JsonWriter::Write(const standard::ModelOverride& m, OrderedJson& j) {
  j = OrderedJson::parse(nlohmann::json(m).dump());
  return false;
}

void JsonReader::ReadText(const nlohmann::json& v, const char* key, base::Duration& out) {
  if (!v.is_string()) return Fail(key, "a duration text");
  const std::string text = v.get<std::string>();
  if (text.empty()) return;
  auto d = base::ParseDuration(text);
  if (!d) {
    if (!err) err = base::Errorf("{}{}{}: {}", path_, path_.empty() ? "" : ".", key, d.error());
    return;
  }
  out = *d;
}

void JsonReader::Read(const nlohmann::json& v, const char* key, std::string& out) {
  if (!v.is_string()) return Fail(key, "a string");
  out = v.get<std::string>();
}

void JsonReader::Read(const nlohmann::json& v, const char* key, bool& out) {
  if (!v.is_boolean()) return Fail(key, "a boolean");
  out = v.get<bool>();
}

void JsonReader::Read(const nlohmann::json& v, const char* key, int64_t& out) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
    return Fail(key, "a 64-bit integer");
  }
  if (!v.is_number_integer()) return Fail(key, "an integer");
  out = v.get<int64_t>();
}

void JsonReader::Read(const nlohmann::json& v, const char* key, uint64_t& out) {
  if (!v.is_number_unsigned()) return Fail(key, "an unsigned integer");
  out = v.get<uint64_t>();
}

void JsonReader::Read(const nlohmann::json& v, const char* key, double& out) {
  if (!v.is_number()) return Fail(key, "a number");
  out = v.get<double>();
}

// Durations are integer nanoseconds; a text or fraction is refused.
void JsonReader::Read(const nlohmann::json& v, const char* key, base::Duration& out) {
  int64_t n = 0;
  Read(v, key, n);
  if (!err) out = base::Duration(n);
}

void JsonReader::Read(const nlohmann::json& v, const char* key, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail(key, "an array of strings");
  std::vector<std::string> items;
  for (const auto& e : v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return Fail(key, "an array of strings");
    }
  }
  out = std::move(items);
}

// A reference object, or a text taken as a plain secret.
void JsonReader::Read(const nlohmann::json& v, const char* key, SecretSetting& out) {
  if (v.is_string()) {
    out.plain = v.get<std::string>();
  } else if (v.is_object()) {
    Read(v, key, out.ref.emplace());
  } else {
    Fail(key, "a string or a secret reference");
  }
}

// The object form or the text form provider/model.
void JsonReader::Read(const nlohmann::json& v, const char* key, standard::ModelRef& out) {
  if (v.is_string()) {
    out = standard::ParseModelRef(v.get<std::string>());
    return;
  }
  if (!v.is_object()) return Fail(key, "a model reference");
  const nlohmann::json* outer = obj_;
  obj_ = &v;
  (*this)("provider_id", out.provider_id);
  (*this)("model_id", out.model_id);
  obj_ = outer;
}

void JsonReader::Read(const nlohmann::json& v, const char* key, standard::ModelOverride& out) {
  if (!v.is_object()) return Fail(key, "an object of model overrides");
  auto decoded = base::FromJson<standard::ModelOverride>(v);
  if (!decoded) {
    if (!err) err = base::Errorf("model {}: {}", key, decoded.error());
    return;
  }
  out = std::move(*decoded);
}

}  // namespace oru::foundation::config
