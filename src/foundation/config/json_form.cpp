// The JSON form of the configuration, its revision, redaction, and the JSON forms of the a2a
// and bot sections.
#include <string.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "foundation/config/config.h"
#include "foundation/config/field_json.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

// Strict: a member given twice is refused rather than silently taking the last value.
Result<Json> ParseObject(std::string_view text) {
  Json j = ORU_TRY(base::ParseJsonStrict(text));
  if (!j.is_object() && !j.is_null())
    return Error::New("json: the configuration must be an object");
  return j;
}

// Replaces target only when the whole text reads.
template <typename T>
Result<void> ReadInto(std::string_view text, T& target, const char* path) {
  Json j = ORU_TRY(ParseObject(text));
  return ReadJsonRecord(j, target, path);
}

// Masks what a record holds as secret text: plain secret settings (an entry of a key map even
// when empty) and fields marked secret, such as provider headers, which often carry API keys or
// bearer tokens. References are not secrets and stay visible.
struct Redactor {
  template <class T>
  void operator()(const char*, T& field, const FieldOpts& opts = {}) {
    Mask(field, opts);
  }
  template <class Fn>
  void Sub(const char*, const FieldOpts&, Fn fn) {
    fn(*this);
  }

  void Mask(SecretSetting& s, const FieldOpts&) {
    if (!s.plain.empty()) s.plain = "***";
  }
  template <class K>
  void Mask(std::map<K, SecretSetting>& keys, const FieldOpts&) {
    for (auto& [k, s] : keys) {
      if (!s.ref || !s.plain.empty()) s.plain = "***";
    }
  }
  template <class K>
  void Mask(std::map<K, std::string>& m, const FieldOpts& opts) {
    if (!opts.secret) return;
    for (auto& [k, v] : m) v = "***";
  }
  template <class K, class T>
  void Mask(std::map<K, T>& m, const FieldOpts& opts) {
    for (auto& [k, v] : m) Mask(v, opts);
  }
  template <class T>
  void Mask(std::vector<T>& list, const FieldOpts& opts) {
    for (auto& v : list) Mask(v, opts);
  }
  template <class T>
  void Mask(std::optional<T>& v, const FieldOpts& opts) {
    if (v) Mask(*v, opts);
  }
  template <class T>
  void Mask(T& v, const FieldOpts&) {
    if constexpr (FieldRecord<T>) Fields(*this, v);
  }
};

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
  Redactor r;
  Fields(r, c);
  return c;
}

}  // namespace oru::foundation::config
