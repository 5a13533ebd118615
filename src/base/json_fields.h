// Member helpers for hand-written from_json/to_json where null means "not given" (included by
// .cpp files only; it pulls in the full JSON library).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace oru::base {

// Reads key into out when present and not null; otherwise out keeps its value.
template <typename T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Sets out when key is present and not null; a null member leaves out as it was.
template <typename T>
void ReadOptionalMember(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// Writes key only when v holds a value.
template <typename T>
void WriteOptionalMember(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace oru::base
