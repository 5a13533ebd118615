#include "model/oauth/credential.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::model::oauth {

int64_t UnixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Result<std::string> Encode(const Credential& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = c.type;
  j["provider_id"] = c.provider_id.String();
  j["access"] = c.access;
  if (!c.refresh.empty()) j["refresh"] = c.refresh;
  j["expires"] = c.expires;
  if (!c.account_id.empty()) j["account_id"] = c.account_id;
  if (!c.base_url.empty()) j["base_url"] = c.base_url;
  auto text = base::DumpJson(j);
  if (!text) return text.error().Wrap("encode OAuth credential");
  return text;
}

namespace {

// The member as a string; absent or of another type reads as empty.
std::string member(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Credential> Decode(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  Credential c;
  c.type = member(j, "type");
  c.provider_id = standard::ProviderID(member(j, "provider_id"));
  c.access = member(j, "access");
  c.refresh = member(j, "refresh");
  if (auto it = j.find("expires"); it != j.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    c.expires = it->get<int64_t>();
  }
  c.account_id = member(j, "account_id");
  c.base_url = member(j, "base_url");
  if (c.type != kCredentialType || c.access.empty()) return std::nullopt;
  return c;
}

bool IsDue(const Credential& credential, base::TimePoint now) {
  return credential.expires <= UnixMillis(now + kRenewalWindow);
}

}  // namespace oru::model::oauth
