#include "foundation/config/secret_ref.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"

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

void to_json(nlohmann::json& j, const SecretRef& v) {
  j = nlohmann::json::object();
  j["source"] = v.Source.String();
  if (!v.Key.empty()) j["key"] = v.Key;
  if (!v.Service.empty()) j["service"] = v.Service;
  if (!v.Account.empty()) j["account"] = v.Account;
  if (!v.Command.empty()) j["command"] = v.Command;
  if (!v.Args.empty()) j["args"] = v.Args;
  if (!v.Path.empty()) j["path"] = v.Path;
}

namespace {
void ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}
}  // namespace

void from_json(const nlohmann::json& j, SecretRef& v) {
  std::string source = v.Source.String();
  ReadString(j, "source", source);
  v.Source = SourceType(std::move(source));
  ReadString(j, "key", v.Key);
  ReadString(j, "service", v.Service);
  ReadString(j, "account", v.Account);
  ReadString(j, "command", v.Command);
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    v.Args = it->get<std::vector<std::string>>();
  }
  ReadString(j, "path", v.Path);
}

}  // namespace oru::foundation::config
