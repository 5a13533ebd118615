// Strict field reading from a parsed YAML mapping, for config records that decode themselves.
// Header-only so that only packages that already link yaml-cpp pay for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace oru::base {

// A null or absent key leaves the zero value; a value of the wrong kind records the first error,
// naming its line, and later reads are still safe.
class YamlFields {
 public:
  std::optional<Error> err;

  static bool Given(const YAML::Node& map, const char* key) {
    if (!map.IsMap()) return false;
    YAML::Node v = map[key];
    return v.IsDefined() && !v.IsNull();
  }

  YAML::Node Map(const YAML::Node& map, const char* key) {
    if (!Given(map, key)) return YAML::Node();
    YAML::Node v = map[key];
    if (!v.IsMap()) Fail(v, "a mapping");
    return v;
  }

  void Str(const YAML::Node& map, const char* key, std::string& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    if (!v.IsScalar()) return Fail(v, "string");
    out = v.Scalar();
  }

  void Bool(const YAML::Node& map, const char* key, bool& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    bool b = false;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<bool>::decode(v, b)) {
      return Fail(v, "bool");
    }
    out = b;
  }

  void Int(const YAML::Node& map, const char* key, int64_t& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    long long n = 0;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<long long>::decode(v, n)) {
      return Fail(v, "int");
    }
    out = n;
  }

  void List(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    if (!v.IsSequence()) return Fail(v, "[]string");
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return Fail(item, "string");
      }
    }
    out = std::move(items);
  }

 private:
  void Fail(const YAML::Node& v, const char* want) {
    if (err) return;
    const char* kind = v.IsMap() ? "!!map" : v.IsSequence() ? "!!seq" : "!!str";
    err = Error::New(fmt::format("yaml: line {}: cannot unmarshal {} `{}` into {}",
                                 v.Mark().line + 1, kind, v.IsScalar() ? v.Scalar() : "",
                                 want));
  }
};

// Runs decode() and moves its record into target; the YAML library's exceptions become
// "yaml: ..." errors so that none crosses the caller's boundary.
template <typename T, typename Decode>
Result<void> DecodeYamlInto(T& target, Decode decode) {
  try {
    Result<T> decoded = decode();
    if (!decoded) return decoded.error();
    target = std::move(*decoded);
    return Ok();
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace oru::base
