#include "platform/security/egress/guard.h"

#include <gtest/gtest.h>

#include <map>

namespace oru::platform::security::egress {
namespace {

class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  base::Result<std::vector<base::IPAddr>> LookupNetIP(const base::Context&,
                                                      const std::string& host) override {
    std::vector<base::IPAddr> out;
    for (const auto& a : answers[host]) out.push_back(*base::IPAddr::Parse(a));
    return out;
  }
};

struct Fixture {
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<const Guard> guard;
  FakeResolver resolver;
  Fixture(std::vector<std::string> allow, std::vector<std::string> deny,
          std::vector<std::string> listed = {}) {
    policy = std::make_shared<const Policy>(*NewPolicy(allow, deny, false));
    guard = *NewGuard(policy, listed, [] {
      return std::vector<base::IPAddr>{*base::IPAddr::Parse("192.168.7.7")};
    });
  }
  std::string Lookup(const std::string& host, std::vector<std::string> addrs, uint16_t port = 443) {
    resolver.answers[host] = std::move(addrs);
    auto r = guard->LookupOne(base::Context::Background(), resolver, host, port);
    return r ? r->String() : r.error().Message();
  }
};

TEST(Guard, PicksTheFirstAcceptableAddress) {
  Fixture f({"example.com", "169.254.169.254"}, {"203.0.113.9:22"}, {"10.0.0.0/8"});
  struct Case {
    const char* host;
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {"a.example.com", {"127.0.0.1", "198.51.100.9"}, "198.51.100.9"},
      {"b.example.com",
       {"127.0.0.1", "::1"},
       "connection to b.example.com blocked: resolved to a loopback address"},
      {"c.example.com",
       {"fe80::1", "::1"},
       "connection to c.example.com blocked: resolved to a loopback address / a link-local "
       "address"},
      {"d.example.com",
       {"64:ff9b::7f00:1"},
       "connection to d.example.com blocked: resolved to a loopback address"},
      {"e.example.com",
       {"2002:7f00:1::"},
       "connection to e.example.com blocked: resolved to a loopback address"},
      {"f.example.com", {"2002:0808:0808::7f00:1"}, "2002:808:808::7f00:1"},
      {"g.example.com", {"169.254.169.254"}, "169.254.169.254"},
      {"h.example.com",
       {"203.0.113.9"},
       "connection to h.example.com blocked: resolved to a deny-listed address"},
      {"i.example.com",
       {"10.1.2.3"},
       "connection to i.example.com blocked: resolved to a listed address"},
      {"j.example.com",
       {"192.168.7.7"},
       "connection to j.example.com blocked: resolved to one of this host's addresses"},
      {"k.example.com",
       {"::ffff:100.100.100.200"},
       "connection to k.example.com blocked: resolved to a cloud metadata address"},
      {"l.example.com", {}, "lookup l.example.com: no addresses returned"},
      {"localhost", {"127.0.0.1"}, "127.0.0.1"},
      {"dev.localhost",
       {"198.51.100.1"},
       "connection to dev.localhost blocked: resolved to a non-loopback address"},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (auto& c : cases) EXPECT_EQ(f.Lookup(c.host, c.addrs), c.want) << c.host;
}

TEST(Guard, DeciderAndConstruction) {
  Fixture f({"example.com"}, {});
  f.resolver.answers["api.example.com"] = {"198.51.100.4"};
  ConnectDecider d{f.policy, f.guard, std::shared_ptr<Resolver>(&f.resolver, [](Resolver*) {})};
  auto ok = d.DecideConnect(base::Context::Background(), "api.example.com", 443);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->String(), "198.51.100.4");
  auto refused = d.DecideConnect(base::Context::Background(), "example.org", 443);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the destination is not on the allow list");
  auto bad = NewGuard(f.policy, {" 10.0.0.0/8"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "deniedResolvedAddresses: \" 10.0.0.0/8\" is not an IP or CIDR");
  EXPECT_FALSE(localInterfaceAddresses().empty());
}

}  // namespace
}  // namespace oru::platform::security::egress
