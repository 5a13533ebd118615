#include "foundation/config/a2a_patch.h"

#include <nlohmann/json.hpp>

#include "foundation/config/internal/helpers.h"
#include "foundation/config/writer.h"
#include "foundation/config/yaml_edit.h"

namespace oru::foundation::config {
namespace {

OptionalList Normalize(const std::vector<std::string>& items, bool url) {
  if (items.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view v = internal::TrimSpace(item);
    if (url) {
      while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    }
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

const std::vector<std::string> kA2ADurations = {
    "registry.cache_ttl", "limits.task_ttl", "limits.max_task_ttl", "limits.circuit_breaker_window",
    "limits.circuit_breaker_open"};

base::Result<YamlNodePtr> EncodeA2A(const A2AConfig& section) {
  auto text = section.MarshalJSON();
  if (!text) return text.error();
  try {
    return internal::yamlFromJsonWithDurations(base::OrderedJson::parse(*text), kA2ADurations);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

base::Result<void> UpdateA2AOnce(const std::string& dir, const std::string& path,
                                 const A2AConfig& section) {
  auto read = ORU_TRY(internal::readProjectConfigDocument(path));
  YamlNode& root = *read.document->children[0];
  if (section.IsZero()) {
    YamlMappingDelete(root, "a2a");
  } else {
    auto encoded = ORU_TRY(EncodeA2A(section));
    internal::replaceSettingsSection(*internal::ensureMappingValue(root, "a2a"), *encoded);
  }
  return internal::writeProjectConfigDocument(dir, path, *read.document, read.bytes);
}

}  // namespace

namespace internal {
OptionalList normalizeA2ASkills(const std::vector<std::string>& skills) {
  return Normalize(skills, false);
}
OptionalList normalizeA2AURLs(const std::vector<std::string>& urls) {
  return Normalize(urls, true);
}
}  // namespace internal

bool A2APatch::IsZero() const { return !Client && !Server && !Registry && !Peers && !Identity; }

A2AConfig A2APatch::Apply(const A2AConfig& section) const {
  A2AConfig out = CloneA2A(section);
  if (Client) {
    auto& c = out.client;
    if (Client->Enabled) c.enabled = *Client->Enabled;
    if (Client->TimeoutMs) c.timeout_ms = *Client->TimeoutMs;
    if (Client->DefaultTrust) c.default_trust = internal::TrimSpace(*Client->DefaultTrust);
    if (Client->AllowHTTPLoopback) c.allow_http_loopback = *Client->AllowHTTPLoopback;
    if (Client->AllowHTTPLAN) c.allow_http_lan = *Client->AllowHTTPLAN;
  }
  if (Server) {
    auto& s = out.server;
    if (Server->Enabled) s.enabled = *Server->Enabled;
    if (Server->Name) s.name = internal::TrimSpace(*Server->Name);
    if (Server->Listen) s.listen = internal::TrimSpace(*Server->Listen);
    if (Server->AdvertiseURL) s.advertise_url = internal::TrimSpace(*Server->AdvertiseURL);
    if (Server->Skills) s.skills = internal::normalizeA2ASkills(*Server->Skills);
    // Trimmed but not lower-cased: validation refuses a mode in the wrong case.
    if (Server->TLS && Server->TLS->Mode) s.tls.mode = internal::TrimSpace(*Server->TLS->Mode);
  }
  if (Registry) {
    auto& r = out.registry;
    if (Registry->Publish) r.publish = *Registry->Publish;
    if (Registry->Discover) r.discover = *Registry->Discover;
    if (Registry->URLs) r.urls = internal::normalizeA2AURLs(*Registry->URLs);
    if (Registry->DiscoverURLs)
      r.discover_urls = internal::normalizeA2AURLs(*Registry->DiscoverURLs);
    if (Registry->PublishURLs) r.publish_urls = internal::normalizeA2AURLs(*Registry->PublishURLs);
    if (Registry->ProbeEnabled) r.probe_enabled = *Registry->ProbeEnabled;
    if (Registry->CacheTTL) r.cache_ttl = *Registry->CacheTTL;
  }
  if (Peers) out.server.peers = *Peers;
  if (Identity && Identity->KeyRef) out.identity.key_ref = *Identity->KeyRef;
  return out;
}

bool A2APatch::HighImpact(const A2AConfig& current) const {
  if (Server && Server->Enabled && *Server->Enabled && !current.server.enabled) return true;
  return Peers.has_value();
}

bool NodeRebuildRequired(const A2AConfig& previous, const A2AConfig& next) {
  const auto& a = previous;
  const auto& b = next;
  return a.client.enabled != b.client.enabled ||
         a.client.AllowsHTTPLoopback() != b.client.AllowsHTTPLoopback() ||
         a.registry.discover != b.registry.discover ||
         a.registry.DiscoverEndpoints() != b.registry.DiscoverEndpoints() ||
         a.registry.DiscoverCredential() != b.registry.DiscoverCredential() ||
         a.registry.cache_ttl != b.registry.cache_ttl ||
         a.client.timeout_ms != b.client.timeout_ms ||
         a.client.default_trust != b.client.default_trust || a.server.skills != b.server.skills ||
         a.server.peers != b.server.peers || a.identity != b.identity;
}

base::Result<void> UpdateA2ASection(std::string_view dir, const A2AConfig& section) {
  std::string folder(dir);
  return internal::editProjectConfig(folder, "update a2a config", [&](const std::string& path) {
    return UpdateA2AOnce(folder, path, section);
  });
}

base::Result<std::string> ChildA2AConfig(const AppConfig& config) {
  AppConfig holder;
  holder.providers = config.providers;
  for (auto& [id, provider] : holder.providers) provider.headers.clear();
  auto fail = [](const base::Error& e) {
    return base::Errorf("config: render child a2a config: {}", e);
  };
  auto text = holder.MarshalJSON();
  if (!text) return fail(text.error());
  auto root = NewYamlMapping();
  auto model = NewYamlMapping();
  YamlMappingSet(*model, "provider_id",
                 NewYamlScalar(kYamlStrTag, config.default_model.provider_id.String()));
  YamlMappingSet(*model, "model_id",
                 NewYamlScalar(kYamlStrTag, config.default_model.model_id.String()));
  YamlMappingSet(*root, "default_model", model);
  try {
    auto whole = base::OrderedJson::parse(*text);
    auto it = whole.find("providers");
    if (it != whole.end() && it->is_object() && !it->empty()) {
      YamlMappingSet(*root, "providers", internal::yamlFromJsonWithDurations(*it, {"*.timeout"}));
    }
  } catch (const std::exception& e) {
    return fail(base::Error::New(e.what()));
  }
  auto yaml = SerializeYamlDocument(*NewYamlDocument(root));
  if (!yaml) return fail(yaml.error());
  return *yaml;
}

}  // namespace oru::foundation::config
