#include <chrono>

#include "base/gofmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "foundation/config/a2a.h"
#include "foundation/config/internal/helpers.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;

// The lenient parser on purpose: a blank text or one without a host gets its own message.
Result<internal::URL> parseA2AURL(std::string_view text) {
  auto url = internal::ParseURL(internal::TrimSpace(text));
  if (!url) return Errorf("{} is not a URL: {}", Quote(text), url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Error::New(fmt::format("{} must be an http(s) URL", Quote(text)));
  }
  if (url->host.empty()) return Error::New(fmt::format("{} has no host", Quote(text)));
  return url;
}

// Control characters are C0, DEL and C1; runes above U+00FF never count.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    if (r <= 31 || (r >= 127 && r <= 159)) return true;
    i += width;
  }
  return false;
}

Result<void> validateA2APeer(const A2APeerConfig& peer) {
  if (internal::TrimSpace(peer.id).empty()) return Error::New("id is required");
  if (!peer.trust.empty()) {
    if (peer.trust == "trusted") {
      if (!peer.skills || peer.skills->empty()) {
        return Error::New("a trusted peer must declare the skills it may request");
      }
    } else if (peer.trust != "untrusted") {
      return Error::New(
          fmt::format("trust must be trusted or untrusted, got {}", Quote(peer.trust)));
    }
  }
  if (!peer.profile.empty()) {
    if (peer.profile != "trusted-session") {
      return Error::New(
          fmt::format("profile must be trusted-session, got {}", Quote(peer.profile)));
    }
    if (peer.trust != "trusted")
      return Error::New("profile trusted-session requires trust=trusted");
  }
  if (peer.limits.rpm < 0 || peer.limits.concurrent < 0 || peer.limits.tokens_per_day < 0) {
    return Error::New("limits must be >= 0");
  }
  return base::Ok();
}

Result<void> validateA2AServer(const A2AServerConfig& s) {
  std::string mode = s.ModeOrDefault();
  if (mode != "embedded" && mode != "standalone") {
    return Error::New(fmt::format("config: a2a.server.mode must be embedded or standalone, got {}",
                                  Quote(s.mode)));
  }
  if (HasControl(internal::TrimSpace(s.name))) {
    return Error::New("config: a2a.server.name must not contain control characters");
  }
  const std::string& tls = s.tls.mode;
  if (!tls.empty() && tls != "mtls" && tls != "lan-token" && tls != "loopback-token") {
    return Error::New(
        fmt::format("config: a2a.server.tls.mode must be loopback-token, lan-token or mtls, got {}",
                    Quote(tls)));
  }
  if (!s.listen.empty()) {
    auto hp = base::SplitHostPort(s.listen);
    if (!hp || hp->port.empty()) {
      return Error::New(
          fmt::format("config: a2a.server.listen must be host:port, got {}", Quote(s.listen)));
    }
    bool loopback = isLoopbackHost(hp->host);
    if (!loopback && (tls.empty() || tls == "loopback-token")) {
      return Error::New(fmt::format(
          "config: a2a.server.listen {} is not loopback; use a2a.server.tls.mode=lan-token for a "
          "trusted LAN, mtls, or bind a loopback address",
          Quote(s.listen)));
    }
    if (s.enabled && !loopback && s.advertise_url.empty()) {
      return Error::New(
          "config: a2a.server.advertise_url is required when a2a.server.listen is not loopback");
    }
  }
  if (!s.advertise_url.empty()) {
    if (auto u = parseA2AURL(s.advertise_url); !u) {
      return Errorf("config: a2a.server.advertise_url: {}", u.error());
    }
  }
  for (const auto* ref : {&s.tls.cert_ref, &s.tls.key_ref, &s.tls.client_ca}) {
    if (*ref) {
      if (auto r = (*ref)->Validate(); !r) return Errorf("config: a2a.server.tls: {}", r.error());
    }
  }
  if (tls == "mtls" && (!s.tls.cert_ref || !s.tls.key_ref)) {
    return Error::New("config: a2a.server.tls.mode=mtls requires cert_ref and key_ref");
  }
  if (s.peers) {
    const auto& peers = *s.peers;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (auto r = validateA2APeer(peers[i]); !r) {
        return Errorf("config: a2a.server.peers[{}]: {}", i, r.error());
      }
      for (size_t k = 0; k < i; ++k) {
        if (peers[k].id == peers[i].id) {
          return Error::New(fmt::format("config: a2a.server.peers[{}]: duplicate peer id {}", i,
                                        Quote(peers[i].id)));
        }
      }
    }
  }
  return base::Ok();
}

Result<void> validateA2ARegistry(const A2ARegistryConfig& r) {
  const std::pair<const char*, const OptionalList*> lists[] = {
      {"urls", &r.urls}, {"discover_urls", &r.discover_urls}, {"publish_urls", &r.publish_urls}};
  for (const auto& [key, list] : lists) {
    if (!*list) continue;
    for (size_t i = 0; i < (*list)->size(); ++i) {
      if (auto u = parseA2AURL((**list)[i]); !u) {
        return Errorf("config: a2a.registry.{}[{}]: {}", key, i, u.error());
      }
    }
  }
  if (r.cache_ttl < base::Duration::zero()) {
    return Error::New("config: a2a.registry.cache_ttl must be >= 0");
  }
  const std::pair<const char*, const std::optional<SecretRef>*> refs[] = {
      {"token_ref", &r.token_ref},
      {"discover_token_ref", &r.discover_token_ref},
      {"publish_token_ref", &r.publish_token_ref}};
  for (const auto& [key, ref] : refs) {
    if (*ref) {
      if (auto v = (*ref)->Validate(); !v)
        return Errorf("config: a2a.registry.{}: {}", key, v.error());
    }
  }
  if (!r.trace_query.empty()) {
    if (auto u = parseA2AURL(r.trace_query); !u) {
      return Errorf("config: a2a.registry.trace_query: {}", u.error());
    }
  }
  return base::Ok();
}

Result<void> validateA2AIdentity(const A2AIdentityConfig& id) {
  if (id.key_ref) {
    if (auto v = id.key_ref->Validate(); !v)
      return Errorf("config: a2a.identity.key_ref: {}", v.error());
  }
  if (id.revoked_keys) {
    for (size_t i = 0; i < id.revoked_keys->size(); ++i) {
      if (internal::TrimSpace((*id.revoked_keys)[i]).empty()) {
        return Error::New(
            fmt::format("config: a2a.identity.revoked_keys[{}] must not be empty", i));
      }
    }
  }
  return base::Ok();
}

Result<void> validateA2ALimits(const A2ALimitsConfig& l) {
  const std::pair<const char*, int64_t> ints[] = {
      {"max_hops", l.max_hops},
      {"max_delegations_per_task", l.max_delegations_per_task},
      {"max_prompt_bytes", l.max_prompt_bytes},
      {"max_response_bytes", l.max_response_bytes},
      {"report_inline_bytes", l.report_inline_bytes},
      {"inbound_concurrent", l.inbound_concurrent},
      {"inbound_per_peer", l.inbound_per_peer},
      {"untrusted_concurrent", l.untrusted_concurrent},
      {"unauthenticated_rps", l.unauthenticated_rps},
      {"unauthenticated_concurrent", l.unauthenticated_concurrent},
      {"queue_depth", l.queue_depth},
      {"peer_rpm", l.peer_rpm},
      {"token_budget_per_task", l.token_budget_per_task},
      {"circuit_breaker_failures", l.circuit_breaker_failures},
  };
  for (const auto& [key, v] : ints) {
    if (v < 0) return Error::New(fmt::format("config: a2a.limits.{} must be >= 0", key));
  }
  if (l.max_retries < -1) return Error::New("config: a2a.limits.max_retries must be >= -1");
  const std::pair<const char*, base::Duration> durations[] = {
      {"task_ttl", l.task_ttl},
      {"max_task_ttl", l.max_task_ttl},
      {"circuit_breaker_window", l.circuit_breaker_window},
      {"circuit_breaker_open", l.circuit_breaker_open},
  };
  for (const auto& [key, v] : durations) {
    if (v < base::Duration::zero()) {
      return Error::New(fmt::format("config: a2a.limits.{} must be >= 0", key));
    }
  }
  if (l.task_ttl > base::Duration::zero() && l.max_task_ttl > base::Duration::zero() &&
      l.task_ttl > l.max_task_ttl) {
    return Error::New("config: a2a.limits.task_ttl must not exceed a2a.limits.max_task_ttl");
  }
  return base::Ok();
}

}  // namespace

Result<void> ValidateA2A(const A2AConfig& section) {
  const auto& c = section.client;
  if (!c.default_trust.empty() && c.default_trust != "trusted" && c.default_trust != "untrusted") {
    return Error::New(
        fmt::format("config: a2a.client.default_trust must be trusted or untrusted, got {}",
                    Quote(c.default_trust)));
  }
  if (c.timeout_ms < 0) return Error::New("config: a2a.client.timeout_ms must be >= 0");
  if (c.timeout_ms > 0) {
    base::Duration limit = section.limits.max_task_ttl > base::Duration::zero()
                               ? section.limits.max_task_ttl
                               : base::Duration(std::chrono::minutes(30));
    // Compared in whole milliseconds so a huge value cannot overflow into a pass.
    if (c.timeout_ms > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) {
      return Error::New(
          fmt::format("config: a2a.client.timeout_ms must not exceed a2a.limits.max_task_ttl ({})",
                      base::FormatDuration(limit)));
    }
  }
  ORU_TRY(validateA2AServer(section.server));
  ORU_TRY(validateA2ARegistry(section.registry));
  if (c.peer_token_ref) {
    if (auto v = c.peer_token_ref->Validate(); !v) {
      return Errorf("config: a2a.client.peer_token_ref: {}", v.error());
    }
  }
  ORU_TRY(validateA2AIdentity(section.identity));
  ORU_TRY(validateA2ALimits(section.limits));
  if (!section.trace.trace_ui_url.empty()) {
    if (auto u = parseA2AURL(section.trace.trace_ui_url); !u) {
      return Errorf("config: a2a.trace.trace_ui_url: {}", u.error());
    }
  }
  return base::Ok();
}

}  // namespace oru::foundation::config
