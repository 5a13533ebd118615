// Where a secret lives. The configuration never holds a secret itself, only one of these
// references, which a resolver reads anew on every use.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/typed_string.h"

namespace oru::foundation::config {

using SourceType = foundation::standard::TypedString<struct SourceTypeTag>;
inline constexpr SourceType::Literal kSourceEnv{"env"};
inline constexpr SourceType::Literal kSourceFile{"file"};
inline constexpr SourceType::Literal kSourceCommand{"command"};
inline constexpr SourceType::Literal kSourceKeyring{"keyring"};

// Fields the source does not use are ignored, never rejected.
struct SecretRef {
  SourceType Source;
  std::string Key;      // env: variable name
  std::string Service;  // keyring
  std::string Account;  // keyring
  std::string Command;  // command: program
  std::vector<std::string> Args;
  std::string Path;  // file

  // Checks that the fields the source needs are present; values are not trimmed.
  base::Result<void> Validate() const;

  bool operator==(const SecretRef&) const = default;
};

// JSON form (also the YAML keys): "source" always, the other members only when non-empty.
void to_json(nlohmann::json& j, const SecretRef& v);
void from_json(const nlohmann::json& j, SecretRef& v);

}  // namespace oru::foundation::config
