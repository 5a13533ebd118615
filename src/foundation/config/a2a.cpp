#include "foundation/config/a2a.h"

#include <chrono>

#include "base/url.h"
#include "foundation/config/internal/helpers.h"

namespace oru::foundation::config {

using namespace std::chrono_literals;

bool A2AClientConfig::AllowsHTTPLoopback() const { return allow_http_loopback.value_or(true); }

std::string A2AServerConfig::ModeOrDefault() const {
  std::string m = internal::Lower(internal::TrimSpace(mode));
  return m.empty() ? "embedded" : m;
}

std::vector<std::string> A2AServerConfig::A2AEndpoints() const {
  if (!enabled) return {};
  if (!advertise_url.empty()) return {advertise_url};
  auto hp = base::SplitHostPort(listen);
  if (hp && isLoopbackHost(hp->host)) return {"http://" + listen};
  return {};
}

namespace {
std::vector<std::string> Entries(const OptionalList& list) {
  return list ? *list : std::vector<std::string>{};
}
bool HasEntry(const OptionalList& list) { return list && !list->empty(); }
}  // namespace

std::vector<std::string> A2ARegistryConfig::DiscoverEndpoints() const {
  return HasEntry(discover_urls) ? *discover_urls : Entries(urls);
}

std::vector<std::string> A2ARegistryConfig::PublishEndpoints() const {
  return HasEntry(publish_urls) ? *publish_urls : Entries(urls);
}

std::optional<SecretRef> A2ARegistryConfig::DiscoverCredential() const {
  return discover_token_ref ? discover_token_ref : token_ref;
}

std::optional<SecretRef> A2ARegistryConfig::PublishCredential() const {
  return publish_token_ref ? publish_token_ref : token_ref;
}

bool A2ARegistryConfig::ProbingEnabled() const { return probe_enabled.value_or(true); }

SecretRef A2AIdentityConfig::KeyRefOrDefault() const {
  if (key_ref) return *key_ref;
  SecretRef ref;
  ref.Source = kSourceKeyring;
  ref.Service = "oru";
  ref.Account = "a2a-identity";
  return ref;
}

A2AEffective A2AConfig::Effective() const {
  A2AEffective e;
  e.client_enabled = client.enabled;
  e.server_enabled = server.enabled;
  e.publish = registry.publish;
  e.discover = registry.discover;
  if (e.publish && !server.enabled) {
    e.publish = false;
    e.downgrades.push_back("a2a.registry.publish requires a2a.server.enabled");
  }
  if (e.publish && registry.PublishEndpoints().empty()) {
    e.publish = false;
    e.downgrades.push_back(
        "a2a.registry.publish requires a2a.registry.publish_urls (or the shared "
        "a2a.registry.urls)");
  }
  if (e.discover && !client.enabled) {
    e.discover = false;
    e.downgrades.push_back("a2a.registry.discover requires a2a.client.enabled");
  }
  if (e.discover && registry.DiscoverEndpoints().empty()) {
    e.discover = false;
    e.downgrades.push_back(
        "a2a.registry.discover requires a2a.registry.discover_urls (or the shared "
        "a2a.registry.urls)");
  }
  return e;
}

bool A2AConfig::IsZero() const { return *this == A2AConfig{}; }

A2AConfig DefaultA2AConfig() {
  A2AConfig c;
  c.client.timeout_ms = 300000;
  c.client.default_trust = "untrusted";
  c.client.allow_http_loopback = true;
  c.server.listen = "127.0.0.1:8443";
  c.server.tls.mode = "loopback-token";
  c.registry.probe_enabled = true;
  c.registry.cache_ttl = 5min;
  auto& l = c.limits;
  l.max_hops = 4;
  l.max_delegations_per_task = 3;
  l.task_ttl = 5min;
  l.max_task_ttl = 30min;
  l.max_prompt_bytes = 32768;
  l.max_response_bytes = 8388608;
  l.report_inline_bytes = 12288;
  l.inbound_concurrent = 8;
  l.inbound_per_peer = 2;
  l.untrusted_concurrent = 2;
  l.unauthenticated_rps = 10;
  l.unauthenticated_concurrent = 4;
  l.queue_depth = 32;
  l.peer_rpm = 30;
  l.token_budget_per_task = 100000;
  l.circuit_breaker_failures = 5;
  l.circuit_breaker_window = 30s;
  l.circuit_breaker_open = 30s;
  l.max_retries = 2;
  return c;
}

A2AConfig CloneA2A(const A2AConfig& section) { return section; }

bool isLoopbackHost(std::string_view host) {
  std::string_view h = internal::TrimSpace(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h.empty() || internal::Lower(h) == "localhost") return true;
  return internal::ParseIPLoopback(h).value_or(false);
}

}  // namespace oru::foundation::config
