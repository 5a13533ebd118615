#include "base/netip.h"

#include <gtest/gtest.h>

namespace oru::base {
namespace {

TEST(IPAddr, ParseAndText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0:0::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out);
  }
  for (const char* bad : {"010.0.0.1", "1.2.3", "fe80::1%", "example.com", ""}) {
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  }
  EXPECT_EQ(IPAddr::Parse("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
}

TEST(IPAddr, Classes) {
  for (const char* np :
       {"127.0.0.1", "::1", "10.1.1.1", "169.254.169.254", "fd00::1", "::ffff:127.0.0.1",
        "64:ff9b::7f00:1", "2002:7f00:1::", "0.0.0.0", "100.64.0.1", "fe80::1"}) {
    EXPECT_TRUE(IPAddr::Parse(np)->IsNonPublic()) << np;
  }
  for (const char* pub : {"8.8.8.8", "2606:4700::1111", "::ffff:1.1.1.1"}) {
    EXPECT_FALSE(IPAddr::Parse(pub)->IsNonPublic()) << pub;
  }
  EXPECT_TRUE(IPAddr::Parse("::ffff:127.0.0.2")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("169.254.1.1")->IsLinkLocal());
}

TEST(IPPrefix, Contains) {
  auto p = IPPrefix::Parse("10.0.0.0/8");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:10.0.0.1")));  // families differ
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.0/33"));
  EXPECT_TRUE(IPPrefix::Parse("fd00::/8")->Contains(*IPAddr::Parse("fd12::1")));
}

}  // namespace
}  // namespace oru::base
