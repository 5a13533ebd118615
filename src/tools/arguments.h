// Tool argument records. A record lists its fields once, in a static Fields(visitor, record):
//
//   struct ReadArgs {
//     std::string path;
//     std::optional<int64_t> limit;
//     template <typename V> static void Fields(V& v, ReadArgs& a) {
//       v("path", a.path, {.description = "File to read"});
//       v("limit", a.limit, {.minimum = 1});
//     }
//   };
//
// The same list gives the JSON schema (GenerateSchemaJSON) and the strict decoder
// (DecodeArguments). Included by tool .cpp files only: it pulls in the full JSON library.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace oru::tools {

// What a field says about itself beyond its key and type.
struct ArgSpec {
  std::string_view description;
  std::optional<double> minimum;
  // Comma-separated allowed values; each entry trimmed, empty entries kept.
  std::string_view values;
  // Present or not at the model's choice (std::optional fields are optional anyway).
  bool optional = false;
};

namespace args_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

struct Probe {
  template <typename F>
  void operator()(std::string_view, F&, const ArgSpec& = {}) {}
};
template <typename T>
concept ArgRecord = requires(Probe& p, T& t) {
  T::Fields(p, t);
};

std::vector<std::string> SplitValues(std::string_view values);
// Whole minimums are written as integers ("minimum":1), as the model expects.
nlohmann::json MinimumValue(double minimum);
base::Error Mismatch(std::string_view path, std::string_view want, const nlohmann::json& got);

using Guard = std::set<std::type_index>;

template <typename T>
nlohmann::json SchemaFor(Guard& guard);

struct SchemaVisit {
  Guard& guard;
  nlohmann::json& props;
  std::vector<std::string>& required;
  template <typename F>
  void operator()(std::string_view key, F&, const ArgSpec& spec = {}) {
    nlohmann::json s = SchemaFor<F>(guard);
    if (!spec.description.empty()) s["description"] = std::string(spec.description);
    if (spec.minimum) s["minimum"] = MinimumValue(*spec.minimum);
    if (!spec.values.empty()) s["enum"] = SplitValues(spec.values);
    props[std::string(key)] = std::move(s);
    if (!spec.optional && !IsOptional<F>::value) required.emplace_back(key);
  }
};

template <typename R>
nlohmann::json RecordSchema(Guard& guard) {
  if (guard.contains(typeid(R))) return {{"type", "object"}};
  guard.insert(typeid(R));
  nlohmann::json props = nlohmann::json::object();
  std::vector<std::string> required;
  SchemaVisit visit{guard, props, required};
  R zero{};
  R::Fields(visit, zero);
  guard.erase(typeid(R));
  nlohmann::json out = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = required;
  return out;
}

template <typename T>
nlohmann::json SchemaFor(Guard& guard) {
  if constexpr (IsOptional<T>::value) {
    return SchemaFor<typename T::value_type>(guard);
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    return {{"type", "object"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (IsVector<T>::value) {
    return {{"type", "array"}, {"items", SchemaFor<typename T::value_type>(guard)}};
  } else if constexpr (IsMap<T>::value) {
    return {{"type", "object"},
            {"additionalProperties", SchemaFor<typename T::mapped_type>(guard)}};
  } else if constexpr (ArgRecord<T>) {
    return RecordSchema<T>(guard);
  } else {
    return {{"type", "string"}};
  }
}

// Decoding mirrors the schema: a member of the wrong JSON kind fails, null leaves the field
// as it was, members the record does not name are ignored.
template <typename T>
base::Result<void> DecodeValue(const nlohmann::json& j, T& out, const std::string& path);

struct DecodeVisit {
  const nlohmann::json& j;
  const std::string& path;
  std::optional<base::Error>& failed;
  template <typename F>
  void operator()(std::string_view key, F& field, const ArgSpec& = {}) {
    if (failed) return;
    auto it = j.find(key);
    if (it == j.end()) return;
    if (auto r = DecodeValue(*it, field, path + "/" + std::string(key)); !r) failed = r.error();
  }
};

template <typename R>
base::Result<void> DecodeRecord(const nlohmann::json& j, R& out, const std::string& path) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return Mismatch(path, "object", j);
  std::optional<base::Error> failed;
  DecodeVisit visit{j, path, failed};
  R::Fields(visit, out);
  if (failed) return *failed;
  return base::Ok();
}

template <typename T>
base::Result<void> DecodeValue(const nlohmann::json& j, T& out, const std::string& path) {
  if (j.is_null()) return base::Ok();
  if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    ORU_TRY(DecodeValue(j, v, path));
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    out = base::RawJson::FromJson(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch(path, "boolean", j);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Mismatch(path, "integer in range", j);
      }
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return Mismatch(path, "unsigned integer", j);
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          return Mismatch(path, "integer in range", j);
        }
        out = static_cast<T>(v);
      }
    } else {
      return Mismatch(path, "integer", j);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Mismatch(path, "number", j);
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch(path, "string", j);
    out = j.get<std::string>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch(path, "array", j);
    T list;
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      ORU_TRY(DecodeValue(j[i], v, path + "/" + std::to_string(i)));
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return Mismatch(path, "object", j);
    for (const auto& [k, v] : j.items()) {
      typename T::mapped_type item{};
      ORU_TRY(DecodeValue(v, item, path + "/" + k));
      out[k] = std::move(item);
    }
  } else if constexpr (ArgRecord<T>) {
    return DecodeRecord(j, out, path);
  } else {
    static_assert(ArgRecord<T>, "argument field type without a decoder");
  }
  return base::Ok();
}

}  // namespace args_detail

// The schema tree of an argument record.
template <typename R>
nlohmann::json GenerateSchema() {
  args_detail::Guard guard;
  return args_detail::SchemaFor<R>(guard);
}

// Compact schema text, members sorted by name; "{}" when encoding fails.
template <typename R>
std::string GenerateSchemaJSON() {
  auto text = base::DumpJson(GenerateSchema<R>());
  return text ? *text : "{}";
}

// Decodes raw arguments into a zero-valued record. Duplicate member names and invalid UTF-8 are
// refused by the strict parse; empty arguments give the zero record.
template <typename R>
base::Result<R> DecodeArguments(std::string_view raw) {
  R out{};
  if (raw.empty()) return out;
  auto j = ORU_TRY(base::ParseJsonStrict(raw));
  ORU_TRY(args_detail::DecodeRecord(j, out, ""));
  return out;
}

// "%s is required".
base::Error RequiredArg(std::string_view name);
// Fails with "%s is not an argument of this tool" for the first alias the arguments hold.
base::Result<void> RejectAliases(std::string_view raw, const std::vector<std::string>& aliases);
// The reading tools' decoding: aliases refused first, then a decoding failure as
// "invalid arguments JSON: %w".
template <typename R>
base::Result<R> DecodeReadArguments(std::string_view raw, const std::vector<std::string>& aliases) {
  ORU_TRY(RejectAliases(raw, aliases));
  auto args = DecodeArguments<R>(raw);
  if (!args) return base::Errorf("invalid arguments JSON: {}", args.error());
  return args;
}
// A readable hint when members have the wrong JSON kind; examples map names to JSON text.
std::string ArgumentShapeMismatch(std::string_view raw,
                                  const std::map<std::string, std::string>& examples);
// The decoding error, with the shape hint after an em dash when there is one.
base::Error ArgumentDecodeError(const base::Error& err, std::string_view raw,
                                const std::map<std::string, std::string>& examples);

}  // namespace oru::tools
