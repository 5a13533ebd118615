// A string wrapper made distinct per tag, so that one kind of identifier or enumeration value
// cannot be passed where another is expected. JSON form: a plain string.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace oru::foundation::standard {

template <typename Tag>
class TypedString {
 public:
  TypedString() = default;
  explicit TypedString(std::string value) : value_(std::move(value)) {}
  explicit TypedString(std::string_view value) : value_(value) {}
  explicit TypedString(const char* value) : value_(value) {}

  // The text unchanged.
  const std::string& String() const { return value_; }
  bool Empty() const { return value_.empty(); }

  friend bool operator==(const TypedString&, const TypedString&) = default;
  friend auto operator<=>(const TypedString&, const TypedString&) = default;

 private:
  std::string value_;
};

namespace detail {
void StringToJson(nlohmann::json& j, const std::string& value);
// Throws the JSON library's type error for a non-string; null leaves the value unchanged.
void StringFromJson(const nlohmann::json& j, std::string& value);
}  // namespace detail

template <typename Tag>
void to_json(nlohmann::json& j, const TypedString<Tag>& v) {
  detail::StringToJson(j, v.String());
}

template <typename Tag>
void from_json(const nlohmann::json& j, TypedString<Tag>& v) {
  std::string s = v.String();
  detail::StringFromJson(j, s);
  v = TypedString<Tag>(std::move(s));
}

}  // namespace oru::foundation::standard

template <typename Tag>
struct std::hash<oru::foundation::standard::TypedString<Tag>> {
  size_t operator()(const oru::foundation::standard::TypedString<Tag>& v) const noexcept {
    return std::hash<std::string>{}(v.String());
  }
};

template <typename Tag>
struct fmt::formatter<oru::foundation::standard::TypedString<Tag>>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oru::foundation::standard::TypedString<Tag>& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
