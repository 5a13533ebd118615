// Partial updates of the a2a section from the user interfaces, the section's writer into a
// config.yaml, and the configuration handed to one-shot child runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/a2a.h"
#include "foundation/config/config.h"

namespace oru::foundation::config {

struct A2AClientPatch {
  std::optional<bool> Enabled;
  std::optional<int64_t> TimeoutMs;
  std::optional<std::string> DefaultTrust;
  std::optional<bool> AllowHTTPLoopback;
  std::optional<bool> AllowHTTPLAN;
};

struct A2ATLSPatch {
  std::optional<std::string> Mode;
};

struct A2AServerPatch {
  std::optional<bool> Enabled;
  std::optional<std::string> Name;
  std::optional<std::string> Listen;
  std::optional<std::string> AdvertiseURL;
  std::optional<std::vector<std::string>> Skills;
  std::optional<A2ATLSPatch> TLS;
};

struct A2ARegistryPatch {
  std::optional<bool> Publish;
  std::optional<bool> Discover;
  std::optional<std::vector<std::string>> URLs;
  std::optional<std::vector<std::string>> DiscoverURLs;
  std::optional<std::vector<std::string>> PublishURLs;
  std::optional<bool> ProbeEnabled;
  std::optional<base::Duration> CacheTTL;
};

struct A2AIdentityPatch {
  std::optional<SecretRef> KeyRef;
};

// An absent part leaves the section as it is.
struct A2APatch {
  std::optional<A2AClientPatch> Client;
  std::optional<A2AServerPatch> Server;
  std::optional<A2ARegistryPatch> Registry;
  std::optional<std::vector<A2APeerConfig>> Peers;  // the whole peer list
  std::optional<A2AIdentityPatch> Identity;

  bool IsZero() const;
  // A new section with the patch applied; never fails and does not validate.
  A2AConfig Apply(const A2AConfig& section) const;
  // Switches the gateway on, or replaces the peer list.
  bool HighImpact(const A2AConfig& current) const;
};

// Whether the running node must be rebuilt to follow the change from previous to next.
bool NodeRebuildRequired(const A2AConfig& previous, const A2AConfig& next);

// Rewrites the a2a key of config.yaml in dir, keeping every other key, the order and the
// comments; the zero section removes the key.
base::Result<void> UpdateA2ASection(std::string_view dir, const A2AConfig& section);

// YAML text with only the default model and the providers (without their headers).
base::Result<std::string> ChildA2AConfig(const AppConfig& config);

namespace internal {
// Entries trimmed, blanks dropped; an empty list gives none, a list of blanks an empty list.
OptionalList normalizeA2ASkills(const std::vector<std::string>& skills);
// Entries trimmed and stripped of trailing "/", blanks dropped, as for skills.
OptionalList normalizeA2AURLs(const std::vector<std::string>& urls);
}  // namespace internal

}  // namespace oru::foundation::config
