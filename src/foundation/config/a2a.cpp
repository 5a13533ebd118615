#include "foundation/config/a2a.h"

#include <chrono>

#include "base/url.h"
#include "foundation/config/internal.h"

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

namespace {

void TrueWins(bool& dst, bool v) {
  if (v) dst = true;
}
void TextWins(std::string& dst, const std::string& v) {
  if (!v.empty()) dst = v;
}
template <typename T>
void NonZeroWins(T& dst, const T& v) {
  if (v != T{}) dst = v;
}
template <typename T>
void PresentWins(std::optional<T>& dst, const std::optional<T>& v) {
  if (v) dst = v;
}
template <typename T>
void EntriesWin(std::optional<std::vector<T>>& dst, const std::optional<std::vector<T>>& v) {
  if (v && !v->empty()) dst = v;
}

}  // namespace

void mergeA2A(A2AConfig& dst, const A2AConfig& layer) {
  const auto& c = layer.client;
  TrueWins(dst.client.enabled, c.enabled);
  NonZeroWins(dst.client.timeout_ms, c.timeout_ms);
  TextWins(dst.client.default_trust, c.default_trust);
  PresentWins(dst.client.allow_http_loopback, c.allow_http_loopback);
  TrueWins(dst.client.allow_http_lan, c.allow_http_lan);
  PresentWins(dst.client.peer_token_ref, c.peer_token_ref);

  const auto& s = layer.server;
  TrueWins(dst.server.enabled, s.enabled);
  TextWins(dst.server.mode, s.mode);
  TextWins(dst.server.name, s.name);
  TextWins(dst.server.listen, s.listen);
  TextWins(dst.server.advertise_url, s.advertise_url);
  TextWins(dst.server.tls.mode, s.tls.mode);
  PresentWins(dst.server.tls.cert_ref, s.tls.cert_ref);
  PresentWins(dst.server.tls.key_ref, s.tls.key_ref);
  PresentWins(dst.server.tls.client_ca, s.tls.client_ca);
  EntriesWin(dst.server.skills, s.skills);
  EntriesWin(dst.server.peers, s.peers);

  const auto& r = layer.registry;
  TrueWins(dst.registry.publish, r.publish);
  TrueWins(dst.registry.discover, r.discover);
  EntriesWin(dst.registry.urls, r.urls);
  EntriesWin(dst.registry.discover_urls, r.discover_urls);
  EntriesWin(dst.registry.publish_urls, r.publish_urls);
  PresentWins(dst.registry.probe_enabled, r.probe_enabled);
  NonZeroWins(dst.registry.cache_ttl, r.cache_ttl);
  PresentWins(dst.registry.token_ref, r.token_ref);
  PresentWins(dst.registry.discover_token_ref, r.discover_token_ref);
  PresentWins(dst.registry.publish_token_ref, r.publish_token_ref);
  TextWins(dst.registry.trace_query, r.trace_query);

  PresentWins(dst.identity.key_ref, layer.identity.key_ref);
  if (HasEntry(layer.identity.revoked_keys)) {
    std::vector<std::string> keys = Entries(dst.identity.revoked_keys);
    keys.insert(keys.end(), layer.identity.revoked_keys->begin(),
                layer.identity.revoked_keys->end());
    dst.identity.revoked_keys = std::move(keys);
  }

  auto& d = dst.limits;
  const auto& l = layer.limits;
  NonZeroWins(d.max_hops, l.max_hops);
  NonZeroWins(d.max_delegations_per_task, l.max_delegations_per_task);
  NonZeroWins(d.task_ttl, l.task_ttl);
  NonZeroWins(d.max_task_ttl, l.max_task_ttl);
  NonZeroWins(d.max_prompt_bytes, l.max_prompt_bytes);
  NonZeroWins(d.max_response_bytes, l.max_response_bytes);
  NonZeroWins(d.report_inline_bytes, l.report_inline_bytes);
  NonZeroWins(d.inbound_concurrent, l.inbound_concurrent);
  NonZeroWins(d.inbound_per_peer, l.inbound_per_peer);
  NonZeroWins(d.untrusted_concurrent, l.untrusted_concurrent);
  NonZeroWins(d.unauthenticated_rps, l.unauthenticated_rps);
  NonZeroWins(d.unauthenticated_concurrent, l.unauthenticated_concurrent);
  NonZeroWins(d.queue_depth, l.queue_depth);
  NonZeroWins(d.peer_rpm, l.peer_rpm);
  NonZeroWins(d.token_budget_per_task, l.token_budget_per_task);
  NonZeroWins(d.circuit_breaker_failures, l.circuit_breaker_failures);
  NonZeroWins(d.circuit_breaker_window, l.circuit_breaker_window);
  NonZeroWins(d.circuit_breaker_open, l.circuit_breaker_open);
  NonZeroWins(d.max_retries, l.max_retries);

  TrueWins(dst.trace.capture_bodies, layer.trace.capture_bodies);
  TextWins(dst.trace.trace_ui_url, layer.trace.trace_ui_url);
}

bool isLoopbackHost(std::string_view host) {
  std::string_view h = internal::TrimSpace(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h.empty() || internal::Lower(h) == "localhost") return true;
  return internal::ParseIPLoopback(h).value_or(false);
}

}  // namespace oru::foundation::config
