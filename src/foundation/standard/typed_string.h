// A string wrapper made distinct per tag, so that one kind of identifier or enumeration value
// cannot be passed where another is expected. JSON form: a plain string.
//
// Named values declared in headers are `TypedString<Tag>::Literal` constants: they are
// constant-initialised, so no translation unit runs code for them at start-up, and they
// convert to and compare with the `TypedString` of the same tag.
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
class TypedLiteral {
 public:
  template <std::size_t N>
  consteval explicit TypedLiteral(const char (&text)[N]) : value_(text, N - 1) {}

  // The text unchanged; it lives as long as the program.
  constexpr std::string_view String() const { return value_; }
  constexpr bool Empty() const { return value_.empty(); }

  friend constexpr bool operator==(TypedLiteral a, TypedLiteral b) { return a.value_ == b.value_; }
  friend constexpr auto operator<=>(TypedLiteral a, TypedLiteral b) {
    return a.value_ <=> b.value_;
  }

 private:
  std::string_view value_;
};

template <typename Tag>
class TypedString {
 public:
  using Literal = TypedLiteral<Tag>;

  TypedString() = default;
  // Implicit: a named value stands for its text.
  TypedString(Literal value) : value_(value.String()) {}  // NOLINT
  explicit TypedString(std::string value) : value_(std::move(value)) {}
  explicit TypedString(std::string_view value) : value_(value) {}
  explicit TypedString(const char* value) : value_(value) {}

  // The text unchanged.
  const std::string& String() const { return value_; }
  bool Empty() const { return value_.empty(); }

  friend bool operator==(const TypedString&, const TypedString&) = default;
  friend auto operator<=>(const TypedString&, const TypedString&) = default;
  friend bool operator==(const TypedString& a, Literal b) { return a.value_ == b.String(); }
  friend auto operator<=>(const TypedString& a, Literal b) {
    return std::string_view(a.value_) <=> b.String();
  }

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
void to_json(nlohmann::json& j, TypedLiteral<Tag> v) {
  detail::StringToJson(j, std::string(v.String()));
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
struct std::hash<oru::foundation::standard::TypedLiteral<Tag>> {
  size_t operator()(oru::foundation::standard::TypedLiteral<Tag> v) const noexcept {
    return std::hash<std::string_view>{}(v.String());
  }
};

template <typename Tag>
struct fmt::formatter<oru::foundation::standard::TypedLiteral<Tag>>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(oru::foundation::standard::TypedLiteral<Tag> v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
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
