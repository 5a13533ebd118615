#include "platform/security/egress/guard.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/gofmt.h"

namespace oru::platform::security::egress {

namespace {

struct DeniedClass {
  const char* why;
  std::vector<base::IPPrefix> prefixes;
};

const std::vector<DeniedClass>& Classes() {
  static const std::vector<DeniedClass> kClasses = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"a loopback address", {"127.0.0.0/8", "::1"}},
        {"an unspecified address", {"0.0.0.0/8", "::"}},
        {"a link-local address", {"169.254.0.0/16", "fe80::/10"}},
        {"a multicast address", {"224.0.0.0/4", "ff00::/8"}},
        {"the broadcast address", {"255.255.255.255"}},
        {"a cloud metadata address",
         {"100.100.100.200", "168.63.129.16", "192.0.0.192", "fd00:ec2::254", "fd20:ce::254",
          "fd00:c1::a9fe:a9fe", "fd00:42::42", "fd00:a9fe:a9fe::1", "fd00:100::100:200"}},
    };
    std::vector<DeniedClass> out;
    for (const auto& [why, ranges] : table) {
      DeniedClass c{why, {}};
      for (const char* r : ranges) {
        auto p = base::IPPrefix::Parse(r);
        if (!p) {
          std::fprintf(stderr, "egress: built-in denied range %s does not parse\n", r);
          std::abort();
        }
        c.prefixes.push_back(*p);
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return kClasses;
}

const std::vector<std::string>& ReasonOrder() {
  static const std::vector<std::string> kOrder = [] {
    std::vector<std::string> o = {"a deny-listed address", "a non-loopback address"};
    for (const auto& c : Classes()) o.push_back(c.why);
    o.insert(o.end(),
             {"a listed address", "one of this host's addresses", "an unparsable address"});
    return o;
  }();
  return kOrder;
}

std::optional<base::IPAddr> Embedded(const base::IPAddr& a) {
  if (a.v4) return std::nullopt;
  const auto& b = a.b;
  if (b[0] == 0x20 && b[1] == 0x02) return base::IPAddr::V4(b[2], b[3], b[4], b[5]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    return base::IPAddr::V4(b[12], b[13], b[14], b[15]);
  }
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) {
    return base::IPAddr::V4(b[12], b[13], b[14], b[15]);
  }
  return std::nullopt;
}

bool SameAddr(const base::IPAddr& x, const base::IPAddr& y) { return x.v4 == y.v4 && x.b == y.b; }

class SystemResolverImpl final : public Resolver {
 public:
  base::Result<std::vector<base::IPAddr>> LookupNetIP(const base::Context& ctx,
                                                      const std::string& host) override {
    return base::LookupIP(ctx, host);
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<SystemResolverImpl>(); }

std::vector<base::IPAddr> localInterfaceAddresses() {
  std::vector<base::IPAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto ip = base::IPAddr::FromSockaddr(i->ifa_addr);
    if (!ip || ip->IsMulticast()) continue;
    out.push_back(ip->Unmap());
  }
  ::freeifaddrs(list);
  return out;
}

std::string ResolvedAddressDeniedError::Error() const {
  return fmt::format("connection to {} blocked: resolved to {}", hostname, reason);
}

base::Result<std::shared_ptr<const Guard>> NewGuard(
    std::shared_ptr<const Policy> policy, const std::vector<std::string>& denied_resolved,
    std::function<std::vector<base::IPAddr>()> local_addrs) {
  auto g = std::make_shared<Guard>();
  g->policy_ = std::move(policy);
  g->local_addrs_ = local_addrs ? std::move(local_addrs) : localInterfaceAddresses;
  for (const auto& entry : denied_resolved) {
    auto p = base::IPPrefix::Parse(entry);
    if (!p) {
      return base::Error::New(
          fmt::format("deniedResolvedAddresses: {} is not an IP or CIDR", base::Quote(entry)));
    }
    g->denied_resolved_.push_back(*p);
  }
  return std::shared_ptr<const Guard>(std::move(g));
}

std::string Guard::denial(const std::string& host_in, const std::string& address,
                          uint16_t port) const {
  std::string host = CanonicalHost(host_in);
  if (IsIPLiteral(host)) return "";
  auto parsed = base::IPAddr::Parse(CanonicalHost(address));
  if (!parsed) return "an unparsable address";
  base::IPAddr a = parsed->Unmap();
  a.zone.clear();
  std::optional<base::IPAddr> e = Embedded(a);
  auto hits = [&](const auto& contains) { return contains(a) || (e && contains(*e)); };
  for (const auto& r : policy_->DeniedIPRules()) {
    if (hits([&](const base::IPAddr& x) { return r.Contains(x, port); })) {
      return "a deny-listed address";
    }
  }
  for (const auto& r : policy_->AllowedIPRules()) {
    if (hits([&](const base::IPAddr& x) { return r.Contains(x, port); })) return "";
  }
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) {
    return a.IsLoopback() ? "" : "a non-loopback address";
  }
  for (const auto& c : Classes()) {
    for (const auto& p : c.prefixes) {
      if (hits([&](const base::IPAddr& x) { return p.Contains(x); })) return c.why;
    }
  }
  for (const auto& p : denied_resolved_) {
    if (hits([&](const base::IPAddr& x) { return p.Contains(x); })) return "a listed address";
  }
  for (const auto& local : local_addrs_()) {
    if (SameAddr(local, a) || (e && SameAddr(local, *e))) return "one of this host's addresses";
  }
  return "";
}

base::Result<base::IPAddr> Guard::LookupOne(const base::Context& ctx, Resolver& resolver,
                                            const std::string& host_in, uint16_t port) const {
  std::string host = CanonicalHost(host_in);
  if (IsIPLiteral(host)) {
    auto ip = base::IPAddr::Parse(host);
    if (!ip) return base::Error::New(fmt::format("egress: literal {} does not parse", host_in));
    return ip->Unmap();
  }
  auto addrs = ORU_TRY(resolver.LookupNetIP(ctx, host));
  if (addrs.empty()) {
    return base::Error::New(fmt::format("lookup {}: no addresses returned", host_in));
  }
  std::set<std::string> reasons;
  for (const auto& a : addrs) {
    std::string why = denial(host_in, a.String(), port);
    if (!why.empty()) reasons.insert(why);
  }
  for (const auto& a : addrs) {
    if (denial(host_in, a.String(), port).empty()) return a.Unmap();
  }
  std::string joined;
  for (const auto& r : ReasonOrder()) {
    if (reasons.count(r)) joined += (joined.empty() ? "" : " / ") + r;
  }
  return base::Error::New(ResolvedAddressDeniedError{host_in, joined}.Error());
}

base::Result<base::IPAddr> ConnectDecider::DecideConnect(const base::Context& ctx,
                                                         const std::string& host,
                                                         uint16_t port) const {
  Decision d = policy->Decide(host, port);
  if (!d.allowed) return base::Error::New(d.reason);
  return guard->LookupOne(ctx, *resolver, host, port);
}

}  // namespace oru::platform::security::egress
