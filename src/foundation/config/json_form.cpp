// The JSON form of the configuration, its revision, redaction, and the JSON forms of the a2a
// and bot sections.
#include <string.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/config/config.h"
#include "foundation/config/field_json.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

Result<Json> ParseObject(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  if (!j.is_object() && !j.is_null()) return Error::New("json: the configuration must be an object");
  return j;
}

// Replaces target only when the whole text reads.
template <typename T>
Result<void> ReadInto(std::string_view text, T& target, const char* path) {
  Json j = ORU_TRY(ParseObject(text));
  return ReadJsonRecord(j, target, path);
}

template <typename Fn>
Result<std::string> Dump(Fn build) {
  try {
    return build().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

}  // namespace

Result<std::string> AppConfig::MarshalJSON() const {
  return Dump([this] { return WriteJsonRecord(*this); });
}

Result<void> AppConfig::UnmarshalJSON(std::string_view text) { return ReadInto(text, *this, ""); }

Result<std::string> A2AConfig::MarshalJSON() const {
  return Dump([this] { return WriteJsonRecord(*this); });
}

Result<void> A2AConfig::UnmarshalJSON(std::string_view text) {
  return ReadInto(text, *this, "a2a");
}

Result<std::string> BotConfig::MarshalJSON() const {
  return Dump([this] { return WriteJsonRecord(*this); });
}

Result<void> BotConfig::UnmarshalJSON(std::string_view text) {
  return ReadInto(text, *this, "bot");
}

uint64_t CalculateRevision(const AppConfig& config) {
  auto text = config.MarshalJSON();
  if (!text) return 1;
  // Length-prefixed, so that different plain secrets never give the same bytes.
  bool appended = false;
  auto append = [&](std::string_view name, const std::string& secret) {
    if (secret.empty()) return;
    text->append(std::to_string(name.size())).append(":").append(name);
    text->append(std::to_string(secret.size())).append(":").append(secret);
    appended = true;
  };
  for (const auto& [id, key] : config.search.keys) append(id, key.plain);
  append("zizuveve.api_key", config.zizuveve.api_key.plain);
  std::string digest = base::Sha256(*text);
  if (appended) explicit_bzero(text->data(), text->size());
  uint64_t rev = 0;
  for (int i = 0; i < 8; ++i) rev = rev << 8 | static_cast<unsigned char>(digest[i]);
  return rev;
}

AppConfig AppConfig::Redacted() const {
  AppConfig c = Clone();
  // An entry without a reference shows "***" even when empty.
  for (auto& [provider, key] : c.search.keys) {
    if (!key.ref || !key.plain.empty()) key.plain = "***";
  }
  if (!c.zizuveve.api_key.plain.empty()) c.zizuveve.api_key.plain = "***";
  // Extra headers often carry API keys or bearer tokens.
  for (auto& [id, p] : c.providers) {
    for (auto& [name, value] : p.headers) value = "***";
  }
  return c;
}

}  // namespace oru::foundation::config
