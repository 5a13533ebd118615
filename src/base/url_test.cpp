#include "base/url.h"

#include <gtest/gtest.h>

namespace oru::base {
namespace {

TEST(Url, ParsesEveryPart) {
  auto u = Url::Parse("HTTPS://us%40er:p%3Ass@Example.COM:8443/a/b%20c?x=1&y=two+words#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme(), "https");
  EXPECT_EQ(u->UserInfo(), "us%40er:p%3Ass");
  EXPECT_EQ(u->Username(), "us@er");
  EXPECT_EQ(u->Password(), "p:ss");
  EXPECT_EQ(u->Host(), "example.com");
  EXPECT_EQ(u->Port(), 8443);
  EXPECT_EQ(u->Path(), "/a/b%20c");
  EXPECT_EQ(u->RawQuery(), "x=1&y=two+words");
  EXPECT_EQ(u->QueryValue("y"), "two words");
  EXPECT_EQ(u->Fragment(), "frag");
  EXPECT_EQ(u->String(), "https://us%40er:p%3Ass@example.com:8443/a/b%20c?x=1&y=two+words#frag");

  auto v6 = Url::Parse("http://[::1]:8080");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->Host(), "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:8080");
  EXPECT_EQ(v6->Path(), "");
  EXPECT_EQ(v6->String(), "http://[::1]:8080");

  auto file = Url::Parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Host(), "");
  EXPECT_EQ(file->Path(), "/tmp/x");
  auto mail = Url::Parse("mailto:a@b.example");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->HasAuthority());
  EXPECT_EQ(mail->Path(), "a@b.example");
}

TEST(Url, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "example.com/path",           // no scheme
      "/relative",                  //
      "http://exa mple.com/",       // space
      "http://example.com/a b",     //
      "http://example.com/\x01",    // control character
      "http://example.com/?q=\n",   //
      "http://example.com/%zz",     // bad escape
      "http://example.com:99999/",  // port out of range
      "http://example.com:8x/",     //
      "http://[::1/",               // unclosed literal
      "http://[example.com]/",      // not an IPv6 literal
      "http://[::1]x/",             //
      "http:///path",               // no host
      "https:",                     //
      "http://ex<ample.com/",       // not a host character
      "http://evil.example\\@good.example/",
  };
  for (const char* text : bad) {
    auto u = Url::Parse(text);
    EXPECT_FALSE(u) << text << " parsed as " << u->String();
  }
  auto secret = Url::Parse("http://user:hunter2@exa mple.com/");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos)
      << secret.error().Message();
}

TEST(Url, ResolvesReferences) {
  // The examples of RFC 3986 section 5.4.
  auto base = Url::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
  };
  for (const auto& c : cases) {
    auto r = base->ResolveReference(c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  EXPECT_FALSE(base->ResolveReference("/a b"));

  auto api = Url::Parse("https://api.example.com/v1?key=k");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->JoinPath({"models", "/gpt"}).String(),
            "https://api.example.com/v1/models/gpt?key=k");
}

TEST(Url, QueryEscapingRoundTrips) {
  const std::string raw = "a b&c=d/é%+";
  EXPECT_EQ(QueryEscape(raw), "a+b%26c%3Dd%2F%C3%A9%25%2B");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  auto back = QueryUnescape(QueryEscape(raw));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
  EXPECT_FALSE(QueryUnescape("%4"));
  EXPECT_FALSE(QueryUnescape("%g0"));

  QueryParams params = {{"q", "x y"}, {"q", "&"}, {"empty", ""}};
  EXPECT_EQ(EncodeQuery(params), "q=x+y&q=%26&empty=");
  auto parsed = ParseQuery("q=x+y&q=%26&&empty&");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, params);

  auto u = Url::Parse("https://h/p");
  ASSERT_TRUE(u);
  u->SetQuery(params);
  EXPECT_EQ(u->String(), "https://h/p?q=x+y&q=%26&empty=");
}

TEST(Url, OriginsUseTheEffectivePort) {
  auto origin = [](const char* text) {
    auto u = Url::Parse(text);
    EXPECT_TRUE(u) << text;
    return u ? u->Origin() : UrlOrigin{};
  };
  EXPECT_EQ(origin("https://Example.com/a"), origin("https://example.com:443/b?c"));
  EXPECT_EQ(origin("ws://h"), (UrlOrigin{"ws", "h", 80}));
  EXPECT_NE(origin("https://example.com"), origin("http://example.com"));
  EXPECT_NE(origin("https://example.com"), origin("https://example.com:8443"));
  EXPECT_NE(origin("https://example.com"), origin("https://example.com.evil"));
  EXPECT_EQ(origin("https://[::1]:8443/x").String(), "https://[::1]:8443");
  EXPECT_EQ(origin("https://h:443/x").String(), "https://h");
}

TEST(Url, RedactedDropsSecrets) {
  auto u = Url::Parse("https://user:pw@h.example/p?token=abc&mode=x&flag#access_token=t");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://h.example/p?token=xxxxx&mode=xxxxx&flag=xxxxx");
  auto plain = Url::Parse("http://h.example/p");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Redacted(), "http://h.example/p");
}

TEST(SplitHostPort, NetworkAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;  // null: an error with this message in host
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:443", "::1", "443"},
      {":9", "", "9"},
      {"h:", "h", ""},
      {"h", "address h: missing port in address", nullptr},
      {"::1:80", "address ::1:80: too many colons in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a[b]:1", "address a[b]:1: unexpected '[' in address", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.text);
    if (c.port == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.host);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace oru::base
