// The one YAML field reader of the configuration: walks a record's field list (fields.h) over
// a parsed mapping. A null or absent key leaves the zero value and its marker false; a value of
// the wrong kind keeps the first error, naming its line, and later reads are still safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/fields.h"

namespace oru::foundation::config {

// The YAML 1.2 core-schema kind of a node ("!!str", "!!int", ...), for messages.
std::string YamlKindOf(const YAML::Node& n);
// A node as JSON, for records whose reader is their JSON one.
nlohmann::json YamlToJson(const YAML::Node& n);

// Whether reading notes the explicit-set markers; only the configuration's layers use them.
enum class Markers { kSet, kLeave };

class YamlReader {
 public:
  explicit YamlReader(YAML::Node map, Markers markers = Markers::kSet)
      : root_(std::move(map)), map_(&root_), markers_(markers) {}

  std::optional<base::Error> err;

  static bool Given(const YAML::Node& map, const char* key) {
    if (!map.IsMap()) return false;
    YAML::Node v = map[key];
    return v.IsDefined() && !v.IsNull();
  }

  template <class T>
  void operator()(const char* key, T& out, const FieldOpts& opts = {}) {
    if (!Given(*map_, key)) return;
    Read((*map_)[key], key, out);
    if (opts.marker != nullptr && markers_ == Markers::kSet) *opts.marker = true;
  }

  template <class Fn>
  void Sub(const char* key, const FieldOpts&, Fn fn) {
    if (!Given(*map_, key)) return;
    YAML::Node v = (*map_)[key];
    if (!v.IsMap()) return Fail(v, fmt::format("the {} section", key));
    Within(v, [&] { fn(*this); });
  }

  // "yaml: line N: cannot unmarshal KIND `text` into WANT"; with show false the text is left
  // out (it may be a secret pasted where a reference belongs).
  void Fail(const YAML::Node& v, const std::string& want, bool show = true);
  static base::Error Errorf(const YAML::Node& v, const std::string& what);

 private:
  void Read(const YAML::Node& v, const char* key, std::string& out);
  template <class Tag>
  void Read(const YAML::Node& v, const char* key, standard::TypedString<Tag>& out) {
    std::string s;
    Read(v, key, s);
    out = standard::TypedString<Tag>(std::move(s));
  }
  void Read(const YAML::Node& v, const char* key, bool& out);
  void Read(const YAML::Node& v, const char* key, int64_t& out);
  void Read(const YAML::Node& v, const char* key, uint64_t& out);
  void Read(const YAML::Node& v, const char* key, double& out);
  void Read(const YAML::Node& v, const char* key, base::Duration& out);
  void Read(const YAML::Node& v, const char* key, std::vector<std::string>& out);
  void Read(const YAML::Node& v, const char* key, SecretRef& out);
  void Read(const YAML::Node& v, const char* key, SecretSetting& out);
  void Read(const YAML::Node& v, const char* key, standard::ModelRef& out);
  void Read(const YAML::Node& v, const char* key, standard::ModelOverride& out);

  template <class T>
  void Read(const YAML::Node& v, const char* key, std::optional<T>& out) {
    T value{};
    Read(v, key, value);
    out = std::move(value);
  }

  template <class K, class T>
  void Read(const YAML::Node& v, const char* key, std::map<K, T>& out) {
    if (!v.IsMap()) return Fail(v, fmt::format("the {} section", key));
    std::map<K, T> result;
    for (auto it = v.begin(); it != v.end() && !err; ++it) {
      const std::string name = it->first.Scalar();
      T& entry = result[K(name)];
      if constexpr (std::is_same_v<T, std::string>) {
        if (!it->second.IsNull()) Read(it->second, name.c_str(), entry);
      } else if constexpr (std::is_same_v<T, SecretSetting>) {
        Read(it->second, name.c_str(), entry);
      } else {
        if (it->second.IsNull()) continue;
        if (!it->second.IsMap()) return Fail(it->second, fmt::format("an entry of {}", key));
        Read(it->second, name.c_str(), entry);
      }
    }
    out = std::move(result);
  }

  template <class T>
  void Read(const YAML::Node& v, const char* key, std::vector<T>& out) {
    if (!v.IsSequence()) return Fail(v, fmt::format("a list under {}", key));
    std::vector<T> result;
    for (const auto& e : v) {
      if (err) return;
      T& entry = result.emplace_back();
      if (e.IsNull()) continue;
      if (!e.IsMap()) return Fail(e, fmt::format("an entry of {}", key));
      Read(e, key, entry);
    }
    out = std::move(result);
  }

  // A record with a field list: decoded into a fresh record, so keys the mapping leaves out
  // are zero.
  template <class T>
  void Read(const YAML::Node& v, const char* key, T& out) {
    if (!v.IsMap()) return Fail(v, fmt::format("the {} section", key));
    T fresh{};
    Within(v, [&] { Fields(*this, fresh); });
    out = std::move(fresh);
  }

  // Reads fields from map while fn runs. Nodes are never assigned: assigning a YAML::Node
  // rewrites the node it refers to.
  template <class Fn>
  void Within(const YAML::Node& map, Fn fn) {
    const YAML::Node* outer = map_;
    map_ = &map;
    fn();
    map_ = outer;
  }

  YAML::Node root_;
  const YAML::Node* map_;
  Markers markers_;
};

// Decodes the mapping node into a fresh record and moves it into target only on success.
template <class T>
base::Result<void> ReadYamlRecord(const YAML::Node& node, T& target,
                                  Markers markers = Markers::kSet) {
  T fresh{};
  if (!node.IsDefined() || node.IsNull()) {
    target = std::move(fresh);
    return base::Ok();
  }
  if (!node.IsMap()) {
    return YamlReader::Errorf(node,
                              fmt::format("cannot unmarshal {} into a mapping", YamlKindOf(node)));
  }
  try {
    YamlReader r(node, markers);
    Fields(r, fresh);
    if (r.err) return *r.err;
  } catch (const YAML::Exception& e) {
    return base::Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("yaml: {}", e.what()));
  }
  target = std::move(fresh);
  return base::Ok();
}

}  // namespace oru::foundation::config
