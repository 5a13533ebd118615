// The record model of structured logging: levels, values of a few kinds, key-value attributes
// (groups nest them) and records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace oru::foundation::log {

// Signed levels; any integer is a level, these four have names.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", with a signed offset for levels between them ("INFO+2",
// "DEBUG-2", "ERROR+4").
std::string LevelString(Level level);

class Value;
struct Attr;

// A value that has a text form of its own.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// A value computed only when a record is written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;
using AnyMap = std::map<std::string, Value>;

enum class Kind {
  kAny,  // null, error, level, text-form object, lists and maps
  kBool,
  kDuration,
  kFloat64,
  kInt64,
  kString,
  kTime,
  kUint64,
  kGroup,
  kLogValuer,
};

class Value {
 public:
  // The null value (an absent object).
  Value() = default;

  static Value String(std::string v) { return Value(Rep(std::in_place_index<kStr>, std::move(v))); }
  static Value Int64(int64_t v) { return Value(Rep(std::in_place_index<kI64>, v)); }
  static Value Uint64(uint64_t v) { return Value(Rep(std::in_place_index<kU64>, v)); }
  static Value Float64(double v) { return Value(Rep(std::in_place_index<kF64>, v)); }
  static Value Bool(bool v) { return Value(Rep(std::in_place_index<kBool>, v)); }
  static Value Duration(base::Duration v) { return Value(Rep(std::in_place_index<kDur>, v)); }
  static Value Time(base::TimePoint v) { return Value(Rep(std::in_place_index<kTime>, v)); }
  static Value Group(std::vector<Attr> attrs);
  static Value Error(base::Error v) { return Value(Rep(std::in_place_index<kErr>, std::move(v))); }
  static Value LevelValue(log::Level v) { return Value(Rep(std::in_place_index<kLevel>, v)); }
  static Value Text(std::shared_ptr<const Stringer> v);
  static Value Lazy(std::shared_ptr<const LogValuer> v);
  static Value Strings(StringList v);
  static Value Map(StringMap v);
  static Value ListMap(StringListMap v);
  static Value Map(AnyMap v);

  Kind kind() const {
    switch (rep_.index()) {
      case kStr: return Kind::kString;
      case kI64: return Kind::kInt64;
      case kU64: return Kind::kUint64;
      case kF64: return Kind::kFloat64;
      case kBool: return Kind::kBool;
      case kDur: return Kind::kDuration;
      case kTime: return Kind::kTime;
      case kGroupIdx: return Kind::kGroup;
      case kValuer: return Kind::kLogValuer;
      default: return Kind::kAny;
    }
  }
  bool IsNull() const { return rep_.index() == kNull; }

  // Accessors; each requires the matching kind (or Any sub-type).
  const std::string& str() const { return std::get<kStr>(rep_); }
  // The text of a string value, for rewriting it in place; null for other kinds.
  std::string* mutable_str() { return std::get_if<kStr>(&rep_); }
  int64_t int64() const { return std::get<kI64>(rep_); }
  uint64_t uint64() const { return std::get<kU64>(rep_); }
  double float64() const { return std::get<kF64>(rep_); }
  bool boolean() const { return std::get<kBool>(rep_); }
  base::Duration duration() const { return std::get<kDur>(rep_); }
  base::TimePoint time() const { return std::get<kTime>(rep_); }
  const std::vector<Attr>& group() const;

  // Any sub-types: null when the value is something else.
  const base::Error* error() const { return std::get_if<kErr>(&rep_); }
  const log::Level* level() const { return std::get_if<kLevel>(&rep_); }
  const Stringer* stringer() const;
  const StringList* strings() const;
  const StringMap* string_map() const;
  const StringListMap* list_map() const;
  const AnyMap* any_map() const;

  // A lazily computed value replaced by what it computes (repeatedly, up to a limit); other
  // values unchanged.
  Value Resolve() const;

  bool operator==(const Value& other) const;

 private:
  enum Index {
    kNull,
    kStr,
    kI64,
    kU64,
    kF64,
    kBool,
    kDur,
    kTime,
    kGroupIdx,
    kErr,
    kLevel,
    kStringer,
    kValuer,
    kList,
    kSMap,
    kLMap,
    kAMap,
  };
  using Rep =
      std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, base::Duration,
                   base::TimePoint, std::shared_ptr<const std::vector<Attr>>, base::Error,
                   log::Level, std::shared_ptr<const Stringer>, std::shared_ptr<const LogValuer>,
                   std::shared_ptr<const StringList>, std::shared_ptr<const StringMap>,
                   std::shared_ptr<const StringListMap>, std::shared_ptr<const AnyMap>>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

struct Attr {
  std::string key;
  Value value;

  bool operator==(const Attr& other) const = default;
};

// Attribute constructors.
inline Attr String(std::string key, std::string v) {
  return {std::move(key), Value::String(std::move(v))};
}
inline Attr Int64(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
inline Attr Float64(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Duration(std::string key, base::Duration v) {
  return {std::move(key), Value::Duration(v)};
}
inline Attr Time(std::string key, base::TimePoint v) { return {std::move(key), Value::Time(v)}; }
inline Attr Err(std::string key, base::Error v) {
  return {std::move(key), Value::Error(std::move(v))};
}
// The conventional "error" attribute.
inline Attr Err(base::Error v) { return Err("error", std::move(v)); }
template <typename... A>
Attr Group(std::string key, A&&... attrs) {
  std::vector<Attr> members;
  members.reserve(sizeof...(A));
  (members.push_back(Attr(std::forward<A>(attrs))), ...);
  return {std::move(key), Value::Group(std::move(members))};
}
inline Attr GroupOf(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}

// Any value of a supported C++ type, mapped onto its kind the way a reader expects: integers to
// Int64/Uint64, strings to String, types with a String() method to their text.
template <typename T>
Value ValueOf(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_same_v<D, log::Level>) {
    return Value::LevelValue(v);
  } else if constexpr (std::is_enum_v<D>) {
    return Value::Int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value::Int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value::Uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::Float64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, base::TimePoint>) {
    return Value::Time(v);
  } else if constexpr (requires { std::chrono::duration_cast<base::Duration>(v); }) {
    return Value::Duration(std::chrono::duration_cast<base::Duration>(v));
  } else if constexpr (std::is_same_v<D, base::Error>) {
    return Value::Error(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, StringList>) {
    return Value::Strings(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, StringMap>) {
    return Value::Map(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, StringListMap>) {
    return Value::ListMap(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, AnyMap>) {
    return Value::Map(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<D*, const Stringer*>) {
    return Value::Text(std::make_shared<D>(std::forward<T>(v)));
  } else if constexpr (requires { std::shared_ptr<const Stringer>(v); }) {
    return Value::Text(std::shared_ptr<const Stringer>(v));
  } else if constexpr (requires { std::shared_ptr<const LogValuer>(v); }) {
    return Value::Lazy(std::shared_ptr<const LogValuer>(v));
  } else if constexpr (requires { std::string(v.String()); }) {
    return Value::String(std::string(v.String()));
  } else {
    static_assert(sizeof(D) == 0, "log: no value mapping for this type");
  }
}

template <typename T>
Attr Any(std::string key, T&& v) {
  return {std::move(key), ValueOf(std::forward<T>(v))};
}

struct Record {
  base::TimePoint time{};
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// The text form used by the text sink and by redaction of other values: strings as they are,
// numbers in their shortest form, durations like "1m30s", times in RFC 3339 with nanoseconds,
// lists as "[a b]", maps as "map[k:v]", groups as "[k=v ...]".
std::string ValueText(const Value& v);

}  // namespace oru::foundation::log
