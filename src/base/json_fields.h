// Member helpers for hand-written from_json/to_json where null means "not given" (included by
// .cpp files only; it pulls in the full JSON library).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace oru::base {

// A decoding failure inside a member, with the member's JSON Pointer path (outermost first).
// The readers below throw it so that FromJson (base/json_decode.h) can say where it failed; it
// is one of the library's exceptions, so code that catches those still does.
class JsonMemberError : public nlohmann::json::exception {
 public:
  JsonMemberError(std::string_view key, std::string message)
      : nlohmann::json::exception(0, ""), message_(std::move(message)) {
    Prepend(key);
  }
  // "/path: message"
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& Path() const { return path_; }
  const std::string& Message() const { return message_; }
  void Prepend(std::string_view key) {
    std::string escaped;
    for (char c : key) {
      if (c == '~') {
        escaped += "~0";
      } else if (c == '/') {
        escaped += "~1";
      } else {
        escaped += c;
      }
    }
    path_ = "/" + escaped + path_;
    what_ = path_ + ": " + message_;
  }

 private:
  std::string message_;
  std::string path_;
  std::string what_;
};

namespace json_detail {
template <typename F>
void InMember(std::string_view key, F&& read) {
  try {
    read();
  } catch (JsonMemberError& e) {
    e.Prepend(key);
    throw;
  } catch (const std::exception& e) {
    throw JsonMemberError(key, e.what());
  }
}
}  // namespace json_detail

// Reads key into out when present and not null; otherwise out keeps its value.
template <typename T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) json_detail::InMember(key, [&] { it->get_to(out); });
}

// Sets out when key is present and not null; a null member leaves out as it was.
template <typename T>
void ReadOptionalMember(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) json_detail::InMember(key, [&] { out = it->get<T>(); });
}

// Writes key only when v holds a value.
template <typename T>
void WriteOptionalMember(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace oru::base
