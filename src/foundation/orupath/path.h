// Lexical path operations with the semantics the rest of the program relies on: cleaning removes
// repeated separators, "." and resolvable ".." elements and any trailing separator; joining skips
// empty elements.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::foundation::orupath {

inline constexpr char kSeparator = '/';

// The shortest lexically equal path; "" becomes ".".
std::string Clean(std::string_view path);
// The non-empty elements joined by the separator and cleaned; "" when all are empty.
std::string JoinAll(std::initializer_list<std::string_view> elems);
template <typename... T>
std::string Join(const T&... elems) {
  return JoinAll({std::string_view(elems)...});
}
bool IsAbs(std::string_view path);
// The path made absolute against the current folder, cleaned.
base::Result<std::string> Abs(std::string_view path);
// A relative path that, joined to base, is lexically equal to target; an error when none exists
// (one absolute and the other relative, or base climbs out through "..").
base::Result<std::string> Rel(std::string_view base, std::string_view target);
// All but the last element, cleaned ("." for a bare name, "/" for the root).
std::string Dir(std::string_view path);
// The last element; "." for "", "/" for the root.
std::string Base(std::string_view path);

}  // namespace oru::foundation::orupath
