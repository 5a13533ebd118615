// Which address a permitted host name may be dialled at: the name is resolved here and the
// first address that is not loopback, link-local, metadata, deny-listed, operator-listed or
// this machine's own (IPv4 hidden in IPv6 forms included) is the one the proxy connects to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "platform/security/egress/policy.h"

namespace oru::platform::security::egress {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Both families; results carry no zone.
  virtual base::Result<std::vector<base::IPAddr>> LookupNetIP(const base::Context& ctx,
                                                              const std::string& host) = 0;
};
// getaddrinfo on a helper thread; a cancelled caller does not wait for it.
std::shared_ptr<Resolver> SystemResolver();

// The addresses of this machine's interfaces, read afresh on every call.
std::vector<base::IPAddr> localInterfaceAddresses();

struct ResolvedAddressDeniedError {
  std::string hostname;
  std::string reason;
  std::string Error() const;
};

class Guard {
 public:
  base::Result<base::IPAddr> LookupOne(const base::Context& ctx, Resolver& resolver,
                                       const std::string& host, uint16_t port) const;
  // Empty when the address is acceptable for the host.
  std::string denial(const std::string& host, const std::string& address, uint16_t port) const;

 private:
  friend base::Result<std::shared_ptr<const Guard>> NewGuard(
      std::shared_ptr<const Policy>, const std::vector<std::string>&,
      std::function<std::vector<base::IPAddr>()>);
  std::shared_ptr<const Policy> policy_;
  std::vector<base::IPPrefix> denied_resolved_;
  std::function<std::vector<base::IPAddr>()> local_addrs_;
};

base::Result<std::shared_ptr<const Guard>> NewGuard(
    std::shared_ptr<const Policy> policy, const std::vector<std::string>& denied_resolved,
    std::function<std::vector<base::IPAddr>()> local_addrs = nullptr);

struct ConnectDecider {
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<const Guard> guard;
  std::shared_ptr<Resolver> resolver;
  // The address to dial, or the refusal.
  base::Result<base::IPAddr> DecideConnect(const base::Context& ctx, const std::string& host,
                                           uint16_t port) const;
};

}  // namespace oru::platform::security::egress
