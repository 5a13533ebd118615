#include "platform/security/egress/policy.h"

#include <gtest/gtest.h>

namespace oru::platform::security::egress {
namespace {

TEST(Policy, Decide) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* host;
    uint16_t port;
    bool want;
    const char* reason;
  } cases[] = {
      {{"example.com"}, {}, "api.example.com", 22, true, ""},
      {{"example.com"}, {}, "example.com", 443, true, ""},
      {{"example.com"}, {}, "example.org", 443, false, "the destination is not on the allow list"},
      {{"*.example.com"},
       {},
       "example.com",
       443,
       false,
       "the destination is not on the allow list"},
      {{"example.com:443"},
       {},
       "a.example.com",
       443,
       false,
       "the destination is not on the allow list"},
      {{"example.com"},
       {"evil.example.com"},
       "EVIL.example.com.",
       443,
       false,
       "the destination matches a deny rule"},
      {{"example.com"}, {"*"}, "example.com", 443, false, "the destination matches a deny rule"},
      {{"example.com"}, {}, " ", 443, false, "the destination host is empty"},
      {{"10.1.2.3"}, {}, "[::ffff:10.1.2.3]", 80, true, ""},
      {{"*.example.com"}, {}, "10.0.0.1", 80, false, "the destination is not on the allow list"},
  };
  for (const auto& c : cases) {
    auto p = NewPolicy(c.allow, c.deny, false);
    ASSERT_TRUE(p);
    Decision d = p->Decide(c.host, c.port);
    EXPECT_EQ(d.allowed, c.want) << c.host;
    EXPECT_EQ(d.reason, c.reason) << c.host;
  }
}

TEST(Policy, ConstructionErrors) {
  auto bare = NewPolicy({" *"}, {}, false);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(),
            "allowedDomains: \" *\": a bare wildcard is not an allow list, it is the off switch");
  auto bad = NewPolicy({}, {"intranet"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "deniedDomains: \"intranet\": a domain entry needs at least one dot (use an IP "
            "literal for addresses)");
  // localhost derives no "*.localhost" and that is no error.
  EXPECT_TRUE(NewPolicy({"localhost"}, {}, false));
}

TEST(Policy, IPRules) {
  auto p = NewPolicy({"10.1.2.3:8080", "example.com"}, {"10.9.9.9:22", "[::1]"}, false);
  ASSERT_TRUE(p);
  auto allowed = p->AllowedIPRules();
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_TRUE(allowed[0].has_port);
  EXPECT_EQ(allowed[0].port, 8080);
  EXPECT_TRUE(allowed[0].Contains(*base::IPAddr::Parse("::ffff:10.1.2.3"), 8080));
  EXPECT_FALSE(allowed[0].Contains(*base::IPAddr::Parse("10.1.2.3"), 80));
  auto denied = p->DeniedIPRules();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_FALSE(denied[0].has_port);
  EXPECT_TRUE(denied[0].Contains(*base::IPAddr::Parse("10.9.9.9"), 443));
  EXPECT_FALSE(denied[1].Contains(*base::IPAddr::Parse("127.0.0.1"), 0));
}

}  // namespace
}  // namespace oru::platform::security::egress
