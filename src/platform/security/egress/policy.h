// The egress host policy: ordered deny and allow patterns, deny first; nothing unlisted passes
// unless the caller asks for it. Immutable once built and shared by every connection thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "platform/security/egress/pattern.h"

namespace oru::platform::security::egress {

// Port test, then the host test; the host must be canonical.
bool Matches(const Pattern& p, std::string_view canonical_host, uint16_t port);
// Canonicalises the host and ignores the pattern's port.
bool MatchesHost(const Pattern& p, std::string_view host);

struct Decision {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

struct IPRule {
  base::IPPrefix prefix;
  uint16_t port = 0;
  bool has_port = false;
  bool Contains(const base::IPAddr& addr, uint16_t port) const;
};

class Policy {
 public:
  Decision Decide(std::string_view host, uint16_t port) const;
  // A denied address is denied on every port.
  std::vector<IPRule> DeniedIPRules() const;
  std::vector<IPRule> AllowedIPRules() const;
  bool permit_unlisted() const { return permit_unlisted_; }

 private:
  friend base::Result<Policy> NewPolicy(const std::vector<std::string>&,
                                        const std::vector<std::string>&, bool);
  std::vector<Pattern> allowed_;
  std::vector<Pattern> denied_;
  bool permit_unlisted_ = false;
};

// Each allowed domain without a port also allows its subdomains.
base::Result<Policy> NewPolicy(const std::vector<std::string>& allowed,
                               const std::vector<std::string>& denied, bool permit_unlisted);

namespace internal {
bool matchesHost(const Pattern& p, std::string_view canonical_host);
}  // namespace internal

}  // namespace oru::platform::security::egress
