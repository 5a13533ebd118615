#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/url.h"
#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

namespace {

using base::ascii::Lower;
using base::ascii::TrimSpace;

void MergeOrStore(std::unordered_map<std::string, Entry>& index, const std::string& key,
                  const Entry& row) {
  auto it = index.find(key);
  if (it == index.end()) {
    index.emplace(key, row);
  } else {
    it->second = merge(it->second, row);
  }
}

// A catalogued suffix names the host itself or a parent domain of it, never a host that merely
// ends with the same letters (evilexample.com is not example.com).
bool HostHasSuffix(std::string_view host, std::string_view suffix) {
  if (!host.ends_with(suffix)) return false;
  return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

AuthScheme cmpAuth(const Entry& e) { return e.auth.Empty() ? kAuthBearer : e.auth; }

Credential cmpCredential(const Entry& e) {
  if (e.credential.header.empty()) return Credential{"Authorization", true};
  return e.credential;
}

template <typename T>
void SetIf(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = src;
}

void SetIf(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}

const Entry* platformEntryOf(const Resolver& r, std::string_view provider_id,
                             std::string_view endpoint) {
  Facts f;
  f.provider_id = standard::ProviderID(provider_id);
  f.endpoint = std::string(endpoint);
  return r.platformEntry(f);
}

}  // namespace

std::string endpointHost(std::string_view endpoint) {
  std::string s(TrimSpace(endpoint));
  if (s.empty()) return s;
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = base::Url::Parse(s);
  if (!u) return {};
  // Written as in a URL, so an IPv6 host keeps its brackets.
  return u->Host().find(':') == std::string::npos ? u->Host() : "[" + u->Host() + "]";
}

CompatOverrides merge(const CompatOverrides& base, const CompatOverrides& over) {
  CompatOverrides out = base;
  SetIf(out.max_tokens_field, over.max_tokens_field);
  SetIf(out.thinking_format, over.thinking_format);
  if (!over.thinking_level_map.empty()) out.thinking_level_map = over.thinking_level_map;
  SetIf(out.developer_role, over.developer_role);
  SetIf(out.store, over.store);
  SetIf(out.reasoning_effort, over.reasoning_effort);
  SetIf(out.usage_in_streaming, over.usage_in_streaming);
  SetIf(out.strict_mode, over.strict_mode);
  SetIf(out.reasoning_content_on_assistant, over.reasoning_content_on_assistant);
  SetIf(out.thinking_signature, over.thinking_signature);
  SetIf(out.cache_control_format, over.cache_control_format);
  SetIf(out.long_cache_retention, over.long_cache_retention);
  return out;
}

Entry merge(const Entry& base, const Entry& over) {
  Entry out = base;
  if (!over.provider_ids.empty()) out.provider_ids = over.provider_ids;
  if (!over.protocols.empty()) out.protocols = over.protocols;
  if (!over.host_suffixes.empty()) out.host_suffixes = over.host_suffixes;
  if (!over.model_families.empty()) out.model_families = over.model_families;
  if (!over.auth.Empty()) out.auth = over.auth;
  if (over.credential != Credential{}) out.credential = over.credential;
  if (over.replace_headers) {
    out.headers = over.headers;
    out.replace_headers = true;
  } else if (!over.headers.empty()) {
    out.headers.insert(out.headers.end(), over.headers.begin(), over.headers.end());
  }
  if (over.reasoning != ReasoningEcho{}) out.reasoning = over.reasoning;
  SetIf(out.session_header, over.session_header);
  out.compat = merge(base.compat, over.compat);
  SetIf(out.uniqueness, over.uniqueness);
  return out;
}

standard::ModelCompat defaultCompat() {
  standard::ModelCompat c;
  c.max_tokens_field = "max_completion_tokens";
  c.thinking_format = "openai";
  c.supports_developer_role = true;
  c.supports_store = true;
  c.supports_reasoning_effort = true;
  c.supports_usage_in_streaming = true;
  c.requires_reasoning_content_on_assistant_messages = false;
  return c;
}

standard::ModelCompat apply(const CompatOverrides& o) {
  standard::ModelCompat c = defaultCompat();
  SetIf(c.max_tokens_field, o.max_tokens_field);
  SetIf(c.thinking_format, o.thinking_format);
  if (!o.thinking_level_map.empty()) c.thinking_level_map = o.thinking_level_map;
  SetIf(c.supports_developer_role, o.developer_role);
  SetIf(c.supports_store, o.store);
  SetIf(c.supports_reasoning_effort, o.reasoning_effort);
  SetIf(c.supports_usage_in_streaming, o.usage_in_streaming);
  SetIf(c.supports_strict_mode, o.strict_mode);
  SetIf(c.requires_reasoning_content_on_assistant_messages, o.reasoning_content_on_assistant);
  SetIf(c.requires_thinking_signature, o.thinking_signature);
  SetIf(c.cache_control_format, o.cache_control_format);
  SetIf(c.supports_long_cache_retention, o.long_cache_retention);
  return c;
}

Profile profile(const Entry& entry, const Facts& facts) {
  Profile p;
  static_cast<Facts&>(p) = facts;
  p.compat = apply(entry.compat);
  p.auth = cmpAuth(entry);
  p.thinking = Convention(p.compat.thinking_format);
  p.headers = entry.headers;
  p.credential = cmpCredential(entry);
  p.reasoning = entry.reasoning;
  p.uniqueness = entry.uniqueness;
  p.source = kSourceDefault;
  return p;
}

Resolver NewResolver(const std::vector<Entry>& rows) {
  Resolver r;
  r.byProvider.reserve(rows.size());
  for (const Entry& row : rows) {
    for (const std::string& id : row.provider_ids) MergeOrStore(r.byProvider, id, row);
    for (const auto& protocol : row.protocols) r.byProtocol[protocol.String()] = row;
    for (const std::string& host : row.host_suffixes) MergeOrStore(r.byHost, Lower(host), row);
    for (const std::string& family : row.model_families) {
      MergeOrStore(r.byFamily, Lower(family), row);
    }
  }
  return r;
}

const Entry* Resolver::platformEntry(const Facts& facts) const {
  if (auto it = byProvider.find(facts.provider_id.String()); it != byProvider.end()) {
    return &it->second;
  }
  const std::string host = endpointHost(facts.endpoint);
  if (host.empty()) return nullptr;
  const Entry* best = nullptr;
  size_t best_len = 0;
  for (const auto& [suffix, entry] : byHost) {
    if (HostHasSuffix(host, suffix) && (best == nullptr || suffix.size() > best_len)) {
      best = &entry;
      best_len = suffix.size();
    }
  }
  return best;
}

const Entry* Resolver::familyEntry(const Facts& facts) const {
  const std::string f = Lower(facts.family);
  if (f.empty()) return nullptr;
  if (auto it = byFamily.find(f); it != byFamily.end()) return &it->second;
  const Entry* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, entry] : byFamily) {
    if (f.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
      best = &entry;
      best_len = prefix.size();
    }
  }
  return best;
}

Profile Resolver::Resolve(const Facts& facts) const {
  Entry base;
  Source source = kSourceDefault;
  if (auto it = byProtocol.find(facts.protocol.String()); it != byProtocol.end()) {
    base = it->second;
    source = kSourceFamily;
  }
  if (const Entry* family = familyEntry(facts)) base = merge(base, *family);
  if (const Entry* platform = platformEntry(facts)) {
    base = merge(base, *platform);
    source = kSourceCurated;
  }
  Profile p = profile(base, facts);
  p.source = source;
  return p;
}

std::vector<Entry> CatalogRows() {
  std::vector<Entry> rows;
  for (auto* table : {protocolCatalog, modelCatalog, platformCatalog, dialectCatalog, hostCatalog,
                      chinaCatalog, gatewayCatalog, docCatalog}) {
    std::vector<Entry> part = table();
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

const Resolver& defaultResolver() {
  static const Resolver resolver = NewResolver(CatalogRows());
  return resolver;
}

Profile Resolve(const Facts& facts) { return defaultResolver().Resolve(facts); }

std::pair<std::string, bool> CredentialHeader(std::string_view provider_id,
                                              std::string_view endpoint) {
  const Entry* e = platformEntryOf(defaultResolver(), provider_id, endpoint);
  if (e == nullptr) return {"Authorization", true};
  Credential c = cmpCredential(*e);
  return {c.header, c.bearer};
}

std::vector<Patch> HeadersFor(std::string_view provider_id, std::string_view endpoint) {
  const Entry* e = platformEntryOf(defaultResolver(), provider_id, endpoint);
  return e == nullptr ? std::vector<Patch>{} : e->headers;
}

std::string SessionHeaderFor(std::string_view provider_id, std::string_view endpoint) {
  const Entry* e = platformEntryOf(defaultResolver(), provider_id, endpoint);
  return e == nullptr ? std::string() : e->session_header;
}

std::vector<Profile> Query(const std::vector<Profile>& profiles, std::string_view query) {
  const std::string q = Lower(TrimSpace(query));
  if (q.empty()) return profiles;
  std::vector<Profile> out;
  for (const Profile& p : profiles) {
    for (const std::string* field :
         {&p.provider_id.String(), &p.name, &p.doc, &p.endpoint, &p.npm, &p.uniqueness}) {
      if (Lower(*field).find(q) != std::string::npos) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

CompatOverrides Flags(std::string_view flags, std::string max_tokens_field,
                      std::string thinking_format) {
  CompatOverrides c;
  c.max_tokens_field = std::move(max_tokens_field);
  c.thinking_format = std::move(thinking_format);
  for (size_t i = 0; i + 1 < flags.size(); ++i) {
    char sign = flags[i + 1];
    if (sign != '+' && sign != '-') continue;
    bool v = sign == '+';
    switch (flags[i]) {
      case 'D': c.developer_role = v; break;
      case 'S': c.store = v; break;
      case 'E': c.reasoning_effort = v; break;
      case 'U': c.usage_in_streaming = v; break;
      case 'X': c.strict_mode = v; break;
      case 'R': c.reasoning_content_on_assistant = v; break;
      case 'G': c.thinking_signature = v; break;
      case 'L': c.long_cache_retention = v; break;
      default: break;
    }
  }
  return c;
}

Patch Header(std::string name, std::string value) {
  return Patch{std::move(name), base::RawJson::FromJson(nlohmann::json(std::move(value)))};
}

Entry Row(std::vector<std::string> provider_ids, std::vector<std::string> host_suffixes,
          ReasoningEcho reasoning, CompatOverrides compat, std::string uniqueness) {
  Entry e;
  e.provider_ids = std::move(provider_ids);
  e.host_suffixes = std::move(host_suffixes);
  e.reasoning = std::move(reasoning);
  e.compat = std::move(compat);
  e.uniqueness = std::move(uniqueness);
  return e;
}

void to_json(nlohmann::json& j, const Patch& v) {
  j = nlohmann::json::object();
  j["path"] = v.path;
  j["value"] = base::RawToJson(v.value);
}

void to_json(nlohmann::json& j, const Thinking& v) {
  j = nlohmann::json::object();
  if (!v.on.empty()) j["on"] = v.on;
  if (!v.off.empty()) j["off"] = v.off;
  if (!v.effort.empty()) j["effort"] = v.effort;
  if (!v.doc.empty()) j["doc"] = v.doc;
}

void to_json(nlohmann::json& j, const Credential& v) {
  j = nlohmann::json::object();
  if (!v.header.empty()) j["header"] = v.header;
  if (v.bearer) j["bearer"] = true;
}

void to_json(nlohmann::json& j, const ReasoningEcho& v) {
  j = nlohmann::json::object();
  if (!v.delta_field.empty()) j["delta_field"] = v.delta_field;
  j["replay"] = v.replay;
}

void to_json(nlohmann::json& j, const Facts& v) {
  j = nlohmann::json::object();
  j["id"] = v.provider_id.String();
  j["name"] = v.name;
  j["sdk"] = v.npm;
  j["protocol"] = v.protocol.String();
  j["endpoint"] = v.endpoint;
  j["doc"] = v.doc;
  if (!v.env.empty()) j["env"] = v.env;
  j["models"] = v.models;
  if (!v.family.empty()) j["family"] = v.family;
}

void to_json(nlohmann::json& j, const Profile& v) {
  to_json(j, static_cast<const Facts&>(v));
  j["auth"] = v.auth.String();
  j["credential"] = v.credential;
  j["compat"] = v.compat;
  j["thinking"] = v.thinking;
  j["reasoning"] = v.reasoning;
  if (!v.headers.empty()) j["headers"] = v.headers;
  if (!v.uniqueness.empty()) j["uniqueness"] = v.uniqueness;
  j["source"] = v.source.String();
}

}  // namespace oru::model::provider::platform
