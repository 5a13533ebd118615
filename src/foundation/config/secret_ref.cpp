#include "foundation/config/secret_ref.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/config/field_json.h"

namespace oru::foundation::config {

base::Result<void> SecretRef::Validate() const {
  if (Source == kSourceEnv) {
    if (Key.empty()) return base::Error::New("credentials: env source requires 'key'");
  } else if (Source == kSourceFile) {
    if (Path.empty()) return base::Error::New("credentials: file source requires 'path'");
    // A relative path would name a different file in every folder the program starts in.
    if (!Path.starts_with('/') && Path != "~" && !Path.starts_with("~/")) {
      return base::Errorf("credentials: file source path {} must be absolute or start with ~/",
                          base::Quote(Path));
    }
  } else if (Source == kSourceCommand) {
    if (Command.empty()) return base::Error::New("credentials: command source requires 'command'");
  } else if (Source == kSourceKeyring) {
    if (Service.empty() || Account.empty()) {
      return base::Error::New("credentials: keyring source requires 'service' and 'account'");
    }
  } else {
    return base::Errorf("credentials: unknown source type {}", base::Quote(Source.String()));
  }
  return base::Ok();
}

void to_json(nlohmann::json& j, const SecretRef& v) { RecordToJson(j, v); }

void from_json(const nlohmann::json& j, SecretRef& v) { RecordFromJson(j, v); }

}  // namespace oru::foundation::config
