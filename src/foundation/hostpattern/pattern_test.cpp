#include "foundation/hostpattern/pattern.h"

#include <gtest/gtest.h>

namespace oru::foundation::hostpattern {
namespace {

TEST(ParsePattern, Accepted) {
  struct Case {
    const char* text;
    Pattern want;
  };
  const Case cases[] = {
      {"  *.Example.COM:8443 ", {"*.example.com", 8443, true, "*.Example.COM:8443", ""}},
      {"[::1]", {"::1", 0, false, "[::1]", ""}},
      {"[fe80::1%eth0]:443", {"fe80::1", 443, true, "[fe80::1%eth0]:443", ""}},
      {"[::FFFF:10.0.0.1]", {"10.0.0.1", 0, false, "[::FFFF:10.0.0.1]", ""}},
      {"[0:0::1]:8080", {"::1", 8080, true, "[0:0::1]:8080", ""}},
      {"10.1.2.3:8080", {"10.1.2.3", 8080, true, "10.1.2.3:8080", ""}},
      {"localhost", {"localhost", 0, false, "localhost", ""}},
      {"Api.Example.com", {"api.example.com", 0, false, "Api.Example.com", ""}},
      {"*", {"*", 0, false, "*", ""}},
      {"a..b.example", {"a..b.example", 0, false, "a..b.example", ""}},
  };
  for (const auto& tc : cases) {
    auto got = ParsePattern(tc.text);
    ASSERT_TRUE(got) << tc.text << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.text;
  }
}

TEST(ParsePattern, Refused) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"   ", "empty domain pattern"},
      {"::1", R"("::1": an IPv6 literal must be bracketed, e.g. [::1])"},
      {"[::1]:0", R"("[::1]:0": unbracketed IPv6 or stray colon)"},
      {"example.com:99999", R"("example.com:99999": unbracketed IPv6 or stray colon)"},
      {"example.com:", R"("example.com:": unbracketed IPv6 or stray colon)"},
      {"example.com:0443", R"("example.com:0443": unbracketed IPv6 or stray colon)"},
      {"https://example.com", R"("https://example.com": unbracketed IPv6 or stray colon)"},
      {"https://example.com:443",
       R"("https://example.com:443": an IPv6 literal must be bracketed, e.g. [::1])"},
      {"example.com/path", R"("example.com/path": must be a bare host, not a URL or host:port)"},
      {"10.0.0.0/8", R"("10.0.0.0/8": must be a bare host, not a URL or host:port)"},
      {"LOCALHOST",
       R"("LOCALHOST": a domain entry needs at least one dot (use an IP literal for addresses))"},
      {"localhost.",
       R"("localhost.": a domain entry needs at least one dot (use an IP literal for addresses))"},
      {"intranet",
       R"("intranet": a domain entry needs at least one dot (use an IP literal for addresses))"},
      {".example.com",
       R"(".example.com": a domain entry needs at least one dot (use an IP literal for addresses))"},
      {"*.com", R"("*.com": *.x needs a domain with at least two labels under the wildcard)"},
      {"*.", R"("*.": *.x needs a domain with at least two labels under the wildcard)"},
      {"*.a..b", R"("*.a..b": empty label)"},
      {"*:443", R"("*:443": only the leading *. wildcard is supported)"},
      {"a*.example.com", R"("a*.example.com": only the leading *. wildcard is supported)"},
      {"*example.com", R"("*example.com": only the leading *. wildcard is supported)"},
  };
  for (const auto& tc : cases) {
    auto got = ParsePattern(tc.text);
    ASSERT_FALSE(got) << tc.text;
    EXPECT_EQ(got.error().Message(), tc.want) << tc.text;
  }
}

TEST(CanonicalHost, Forms) {
  EXPECT_EQ(CanonicalHost(" Example.COM. "), "example.com");
  EXPECT_EQ(CanonicalHost("[::FFFF:10.0.0.1]"), "10.0.0.1");
  EXPECT_EQ(CanonicalHost("[0:0::1]"), "::1");
  EXPECT_EQ(CanonicalHost("2001:DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");
  EXPECT_EQ(CanonicalHost("[FE80::1%Eth0]."), "[fe80::1%eth0].");
  EXPECT_EQ(CanonicalHost(""), "");
  EXPECT_TRUE(IsIPLiteral("[::1]"));
  EXPECT_FALSE(IsIPLiteral("example.com"));
}

}  // namespace
}  // namespace oru::foundation::hostpattern
