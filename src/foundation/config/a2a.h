// The `a2a` section: the outbound client, the inbound gateway, registries, the node identity,
// limits and tracing of agent-to-agent networking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/secret_ref.h"

namespace oru::foundation::config {

// A list whose absence differs from being empty.
using OptionalList = std::optional<std::vector<std::string>>;

struct A2AClientConfig {
  bool enabled = false;
  int64_t timeout_ms = 0;
  std::string default_trust;
  std::optional<bool> allow_http_loopback;
  bool allow_http_lan = false;
  std::optional<SecretRef> peer_token_ref;

  // The value when present, else true.
  bool AllowsHTTPLoopback() const;
  bool operator==(const A2AClientConfig&) const = default;
};

struct A2ATLSConfig {
  std::string mode;
  std::optional<SecretRef> cert_ref;
  std::optional<SecretRef> key_ref;
  std::optional<SecretRef> client_ca;  // key client_ca_ref

  bool operator==(const A2ATLSConfig&) const = default;
};

struct A2APeerToolsConfig {
  OptionalList allow;
  OptionalList deny;

  bool operator==(const A2APeerToolsConfig&) const = default;
};

struct A2APeerLimitsConfig {
  int64_t rpm = 0;
  int64_t concurrent = 0;
  int64_t tokens_per_day = 0;

  bool operator==(const A2APeerLimitsConfig&) const = default;
};

struct A2APeerConfig {
  std::string id;
  std::string trust;
  std::string profile;
  OptionalList skills;
  A2APeerToolsConfig tools;
  std::string workspace;
  A2APeerLimitsConfig limits;

  bool operator==(const A2APeerConfig&) const = default;
};

struct A2AServerConfig {
  bool enabled = false;
  std::string mode;
  std::string name;
  std::string listen;
  std::string advertise_url;
  A2ATLSConfig tls;
  OptionalList skills;
  std::optional<std::vector<A2APeerConfig>> peers;

  // Mode trimmed and lower-cased; "embedded" when empty.
  std::string ModeOrDefault() const;
  // The URLs under which the local gateway is reachable.
  std::vector<std::string> A2AEndpoints() const;
  bool operator==(const A2AServerConfig&) const = default;
};

struct A2ARegistryConfig {
  bool publish = false;
  bool discover = false;
  OptionalList urls;
  OptionalList discover_urls;
  OptionalList publish_urls;
  std::optional<bool> probe_enabled;
  base::Duration cache_ttl{0};
  std::optional<SecretRef> token_ref;
  std::optional<SecretRef> discover_token_ref;
  std::optional<SecretRef> publish_token_ref;
  std::string trace_query;

  std::vector<std::string> DiscoverEndpoints() const;
  std::vector<std::string> PublishEndpoints() const;
  std::optional<SecretRef> DiscoverCredential() const;
  std::optional<SecretRef> PublishCredential() const;
  // The value of probe_enabled when present, else true.
  bool ProbingEnabled() const;
  bool operator==(const A2ARegistryConfig&) const = default;
};

struct A2AIdentityConfig {
  std::optional<SecretRef> key_ref;
  OptionalList revoked_keys;

  // key_ref when set, else the key-ring entry "oru" / "a2a-identity".
  SecretRef KeyRefOrDefault() const;
  bool operator==(const A2AIdentityConfig&) const = default;
};

struct A2ALimitsConfig {
  int64_t max_hops = 0;
  int64_t max_delegations_per_task = 0;
  base::Duration task_ttl{0};
  base::Duration max_task_ttl{0};
  int64_t max_prompt_bytes = 0;
  int64_t max_response_bytes = 0;
  int64_t report_inline_bytes = 0;
  int64_t inbound_concurrent = 0;
  int64_t inbound_per_peer = 0;
  int64_t untrusted_concurrent = 0;
  int64_t unauthenticated_rps = 0;
  int64_t unauthenticated_concurrent = 0;
  int64_t queue_depth = 0;
  int64_t peer_rpm = 0;
  int64_t token_budget_per_task = 0;
  int64_t circuit_breaker_failures = 0;
  base::Duration circuit_breaker_window{0};
  base::Duration circuit_breaker_open{0};
  int64_t max_retries = 0;

  bool operator==(const A2ALimitsConfig&) const = default;
};

struct A2ATraceConfig {
  bool capture_bodies = false;
  std::string trace_ui_url;

  bool operator==(const A2ATraceConfig&) const = default;
};

// The switches in force after the registry switches are reconciled with client and server.
struct A2AEffective {
  bool client_enabled = false;
  bool server_enabled = false;
  bool publish = false;
  bool discover = false;
  std::vector<std::string> downgrades;
};

struct A2AConfig {
  A2AClientConfig client;
  A2AServerConfig server;
  A2ARegistryConfig registry;
  A2AIdentityConfig identity;
  A2ALimitsConfig limits;
  A2ATraceConfig trace;

  A2AEffective Effective() const;
  // True when the record equals the zero record; a present empty list is not zero.
  bool IsZero() const;

  // The JSON form of the section alone, with the configuration's JSON conventions.
  base::Result<std::string> MarshalJSON() const;
  // Replaces this record only when the whole text was read.
  base::Result<void> UnmarshalJSON(std::string_view text);

  bool operator==(const A2AConfig&) const = default;
};

// The section's built-in defaults.
A2AConfig DefaultA2AConfig();
// A deep copy; with value members this is a plain copy.
A2AConfig CloneA2A(const A2AConfig& section);
// Lays one layer's section over the accumulated one: set fields replace, switches only turn on,
// revoked keys accumulate.
void mergeA2A(A2AConfig& dst, const A2AConfig& layer);
// Empty, "localhost" or a loopback IP literal, after trimming blanks and brackets.
bool isLoopbackHost(std::string_view host);

// The first failing rule of the section, "config: a2a." messages.
base::Result<void> ValidateA2A(const A2AConfig& section);

}  // namespace oru::foundation::config
