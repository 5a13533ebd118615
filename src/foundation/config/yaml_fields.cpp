#include "foundation/config/yaml_fields.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_decode.h"

namespace oru::foundation::config {

using base::Error;

std::string YamlKindOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (n.Tag() == "!") return "!!str";
  static const RE2 kInt(R"([-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+))");
  static const RE2 kFloat(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  static const RE2 kBool("true|True|TRUE|false|False|FALSE");
  const std::string& s = n.Scalar();
  if (RE2::FullMatch(s, kBool)) return "!!bool";
  if (RE2::FullMatch(s, kInt)) return "!!int";
  if (RE2::FullMatch(s, kFloat)) return "!!float";
  return "!!str";
}

nlohmann::json YamlToJson(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (n.IsMap()) {
    nlohmann::json o = nlohmann::json::object();
    for (auto it = n.begin(); it != n.end(); ++it) o[it->first.Scalar()] = YamlToJson(it->second);
    return o;
  }
  if (n.IsSequence()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : n) a.push_back(YamlToJson(e));
    return a;
  }
  std::string kind = YamlKindOf(n);
  const std::string& s = n.Scalar();
  if (kind == "!!bool") return s[0] == 't' || s[0] == 'T';
  if (kind == "!!int") {
    long long v = 0;
    if (YAML::convert<long long>::decode(n, v)) return v;
  }
  if (kind == "!!float") {
    double v = 0;
    if (YAML::convert<double>::decode(n, v)) return v;
  }
  return s;
}

void YamlReader::Fail(const YAML::Node& v, const std::string& want, bool show) {
  if (err) return;
  std::string shown = v.IsScalar() && show ? fmt::format(" `{}`", v.Scalar()) : "";
  err = Errorf(v, fmt::format("cannot unmarshal {}{} into {}", YamlKindOf(v), shown, want));
}

Error YamlReader::Errorf(const YAML::Node& v, const std::string& what) {
  return Error::New(fmt::format("yaml: line {}: {}", v.Mark().line + 1, what));
}

void YamlReader::Read(const YAML::Node& v, const char*, std::string& out) {
  if (!v.IsScalar()) return Fail(v, "string");
  out = v.Scalar();
}

void YamlReader::Read(const YAML::Node& v, const char*, bool& out) {
  bool b = false;
  if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<bool>::decode(v, b)) {
    return Fail(v, "bool");
  }
  out = b;
}

void YamlReader::Read(const YAML::Node& v, const char*, int64_t& out) {
  long long n = 0;
  if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<long long>::decode(v, n)) {
    return Fail(v, "int64");
  }
  out = n;
}

void YamlReader::Read(const YAML::Node& v, const char*, uint64_t& out) {
  unsigned long long n = 0;
  if (!v.IsScalar() || v.Tag() == "!" || v.Scalar().starts_with('-') ||
      !YAML::convert<unsigned long long>::decode(v, n)) {
    return Fail(v, "uint64");
  }
  out = n;
}

void YamlReader::Read(const YAML::Node& v, const char*, double& out) {
  double d = 0;
  std::string kind = v.IsScalar() ? YamlKindOf(v) : "";
  if ((kind != "!!int" && kind != "!!float") || !YAML::convert<double>::decode(v, d)) {
    return Fail(v, "float64");
  }
  out = d;
}

// Duration texts only: "90s", "1h30m"; a bare number is refused.
void YamlReader::Read(const YAML::Node& v, const char*, base::Duration& out) {
  if (!v.IsScalar() || YamlKindOf(v) != "!!str") return Fail(v, "a duration");
  auto d = base::ParseDuration(v.Scalar());
  if (!d) {
    if (!err) err = Errorf(v, fmt::format("invalid duration {}", base::Quote(v.Scalar())));
    return;
  }
  out = *d;
}

void YamlReader::Read(const YAML::Node& v, const char*, std::vector<std::string>& out) {
  if (!v.IsSequence()) return Fail(v, "[]string");
  std::vector<std::string> items;
  for (const auto& e : v) {
    if (e.IsNull()) {
      items.emplace_back();
    } else if (e.IsScalar()) {
      items.push_back(e.Scalar());
    } else {
      return Fail(e, "string");
    }
  }
  out = std::move(items);
}

// A text here is most likely the secret itself, pasted in: it is never shown.
void YamlReader::Read(const YAML::Node& v, const char* key, SecretRef& out) {
  if (!v.IsMap()) return Fail(v, fmt::format("the {} section", key), false);
  SecretRef ref;
  Within(v, [&] { Fields(*this, ref); });
  out = std::move(ref);
}

// A reference mapping, or a plain text (the older form) taken as the secret itself.
void YamlReader::Read(const YAML::Node& v, const char* key, SecretSetting& out) {
  if (v.IsNull()) return;
  if (v.IsScalar()) {
    out.plain = v.Scalar();
  } else if (v.IsMap()) {
    Read(v, key, out.ref.emplace());
  } else {
    Fail(v, "a string or a secret reference");
  }
}

// A mapping with provider_id and model_id; the text form is refused.
void YamlReader::Read(const YAML::Node& v, const char*, standard::ModelRef& out) {
  if (!v.IsMap()) return Fail(v, "a model reference");
  Within(v, [&] {
    (*this)("provider_id", out.provider_id);
    (*this)("model_id", out.model_id);
  });
}

void YamlReader::Read(const YAML::Node& v, const char* key, standard::ModelOverride& out) {
  auto decoded = base::FromJson<standard::ModelOverride>(YamlToJson(v));
  if (!decoded) {
    if (!err) err = Errorf(v, fmt::format("model {}: {}", key, decoded.error().Message()));
    return;
  }
  out = std::move(*decoded);
}

}  // namespace oru::foundation::config
