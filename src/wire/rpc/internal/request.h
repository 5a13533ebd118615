// Reading members of a command line's object, shared by the handlers.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace oru::wire::rpc::internal {

// A text member: absent or null reads as empty; another JSON type is an error, or reads as
// empty for a lenient request.
inline base::Result<std::string> RequestText(const std::string& raw, const char* key,
                                             bool strict = true) {
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return std::string();
  auto it = j->find(key);
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    if (!strict) return std::string();
    return base::Errorf("json: {}: expected a string", key);
  }
  return it->get<std::string>();
}

}  // namespace oru::wire::rpc::internal
