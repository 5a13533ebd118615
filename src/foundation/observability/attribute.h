// Key-value attributes of spans, metric points, log records and resources.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace oru::foundation::observability {

using AttrValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

struct KeyValue {
  std::string key;
  AttrValue value;

  bool operator==(const KeyValue&) const = default;
  bool operator<(const KeyValue& other) const { return key < other.key; }
};

inline KeyValue StringAttr(std::string key, std::string v) {
  return {std::move(key), AttrValue(std::in_place_type<std::string>, std::move(v))};
}
inline KeyValue Int64Attr(std::string key, int64_t v) {
  return {std::move(key), AttrValue(std::in_place_type<int64_t>, v)};
}
inline KeyValue Float64Attr(std::string key, double v) {
  return {std::move(key), AttrValue(std::in_place_type<double>, v)};
}
inline KeyValue BoolAttr(std::string key, bool v) {
  return {std::move(key), AttrValue(std::in_place_type<bool>, v)};
}
inline KeyValue StringsAttr(std::string key, std::vector<std::string> v) {
  return {std::move(key), AttrValue(std::in_place_type<std::vector<std::string>>, std::move(v))};
}

// Sets key to value in attrs: replaces the first attribute of that key, else appends.
void SetAttr(std::vector<KeyValue>& attrs, KeyValue kv);

}  // namespace oru::foundation::observability
