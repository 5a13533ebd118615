#include "foundation/config/a2a.h"

#include <gtest/gtest.h>

#include <chrono>

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;

SecretRef EnvRef(const char* key) {
  SecretRef r;
  r.Source = kSourceEnv;
  r.Key = key;
  return r;
}

TEST(A2AEffective, RegistrySwitchesNeedTheirSideAndEndpoints) {
  A2AConfig a;
  a.registry.publish = true;
  A2AEffective e = a.Effective();
  EXPECT_FALSE(e.publish);
  // Only the first reason per switch.
  EXPECT_EQ(e.downgrades,
            std::vector<std::string>{"a2a.registry.publish requires a2a.server.enabled"});

  A2AConfig d;
  d.registry.discover = true;
  d.client.enabled = true;
  d.registry.urls = std::vector<std::string>{"https://reg.example"};
  d.registry.discover_urls = std::vector<std::string>{};
  e = d.Effective();
  EXPECT_TRUE(e.discover);
  EXPECT_TRUE(e.downgrades.empty());

  d.registry.urls.reset();
  e = d.Effective();
  EXPECT_FALSE(e.discover);
  EXPECT_EQ(e.downgrades, std::vector<std::string>{
                              "a2a.registry.discover requires a2a.registry.discover_urls (or the "
                              "shared a2a.registry.urls)"});
}

TEST(A2AAccessors, DefaultsWhenAbsent) {
  A2AConfig a;
  EXPECT_TRUE(a.client.AllowsHTTPLoopback());
  a.client.allow_http_loopback = false;
  EXPECT_FALSE(a.client.AllowsHTTPLoopback());
  EXPECT_TRUE(a.registry.ProbingEnabled());

  a.server.mode = "  Standalone ";
  EXPECT_EQ(a.server.ModeOrDefault(), "standalone");
  a.server.mode = "";
  EXPECT_EQ(a.server.ModeOrDefault(), "embedded");

  SecretRef def = a.identity.KeyRefOrDefault();
  EXPECT_EQ(def.Source, kSourceKeyring);
  EXPECT_EQ(def.Service, "oru");
  EXPECT_EQ(def.Account, "a2a-identity");
  a.identity.key_ref = EnvRef("NODE_KEY");
  EXPECT_EQ(a.identity.KeyRefOrDefault(), EnvRef("NODE_KEY"));

  a.registry.token_ref = EnvRef("SHARED");
  a.registry.publish_token_ref = EnvRef("PUB");
  EXPECT_EQ(a.registry.PublishCredential(), EnvRef("PUB"));
  EXPECT_EQ(a.registry.DiscoverCredential(), EnvRef("SHARED"));
}

TEST(A2AEndpoints, FromListenOrAdvertise) {
  struct Case {
    const char* listen;
    const char* advertise;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", "", {"http://127.0.0.1:8443"}},
      {"[::1]:9000", "", {"http://[::1]:9000"}},
      {":8443", "", {"http://:8443"}},
      {"10.0.0.5:8443", "", {}},
      {"10.0.0.5:8443", "https://node.example", {"https://node.example"}},
  };
  for (const auto& tc : cases) {
    A2AServerConfig s;
    s.enabled = true;
    s.listen = tc.listen;
    s.advertise_url = tc.advertise;
    EXPECT_EQ(s.A2AEndpoints(), tc.want) << tc.listen;
  }
  A2AServerConfig off;
  off.listen = "127.0.0.1:1";
  EXPECT_TRUE(off.A2AEndpoints().empty());
}

TEST(A2AMerge, SwitchesOnlyTurnOnAndRevokedKeysAccumulate) {
  A2AConfig dst;
  A2AConfig user;
  user.client.enabled = true;
  user.identity.revoked_keys = std::vector<std::string>{"k1"};
  user.limits.max_retries = -1;
  mergeA2A(dst, user);

  A2AConfig later;
  later.client.enabled = false;
  later.client.allow_http_loopback = false;
  later.identity.revoked_keys = std::vector<std::string>{"k2"};
  later.server.skills = std::vector<std::string>{};  // present but empty: not set
  mergeA2A(dst, later);

  EXPECT_TRUE(dst.client.enabled);
  EXPECT_EQ(dst.client.allow_http_loopback, false);
  EXPECT_EQ(dst.identity.revoked_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(dst.limits.max_retries, -1);
  EXPECT_FALSE(dst.server.skills.has_value());
}

TEST(A2AIsZero, PresentEmptyListIsNotZero) {
  A2AConfig a;
  EXPECT_TRUE(a.IsZero());
  a.server.skills = std::vector<std::string>{};
  EXPECT_FALSE(a.IsZero());
}

TEST(IsLoopbackHost, Forms) {
  for (const char* h : {"", "localhost", "LocalHost", " [::1] ", "127.0.0.9", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"0.0.0.0", "10.0.0.5", "example.com", "::2"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(ValidateA2A, Table) {
  struct Case {
    const char* name;
    void (*edit)(A2AConfig&);
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"defaults", [](A2AConfig&) {}, ""},
      {"trust capitalised", [](A2AConfig& a) { a.client.default_trust = "Trusted"; },
       R"(config: a2a.client.default_trust must be trusted or untrusted, got "Trusted")"},
      {"trust leading blank", [](A2AConfig& a) { a.client.default_trust = " trusted"; },
       R"(config: a2a.client.default_trust must be trusted or untrusted, got " trusted")"},
      {"mode with blanks", [](A2AConfig& a) { a.server.mode = " Embedded "; }, ""},
      {"timeout at limit",
       [](A2AConfig& a) {
         a.limits.max_task_ttl = {};
         a.client.timeout_ms = 1800000;
       },
       ""},
      {"timeout over limit",
       [](A2AConfig& a) {
         a.limits.max_task_ttl = {};
         a.client.timeout_ms = 1800001;
       },
       "config: a2a.client.timeout_ms must not exceed a2a.limits.max_task_ttl (30m0s)"},
      {"huge timeout", [](A2AConfig& a) { a.client.timeout_ms = INT64_MAX; },
       "config: a2a.client.timeout_ms must not exceed a2a.limits.max_task_ttl (30m0s)"},
      {"negative timeout", [](A2AConfig& a) { a.client.timeout_ms = -1; },
       "config: a2a.client.timeout_ms must be >= 0"},
      {"listen empty host",
       [](A2AConfig& a) {
         a.server.listen = ":8443";
         a.server.tls.mode = "";
       },
       ""},
      {"listen any",
       [](A2AConfig& a) {
         a.server.listen = "0.0.0.0:8443";
         a.server.tls.mode = "";
       },
       R"(config: a2a.server.listen "0.0.0.0:8443" is not loopback; use a2a.server.tls.mode=lan-token for a trusted LAN, mtls, or bind a loopback address)"},
      {"lan-token disabled",
       [](A2AConfig& a) {
         a.server.listen = "0.0.0.0:8443";
         a.server.tls.mode = "lan-token";
       },
       ""},
      {"lan-token enabled",
       [](A2AConfig& a) {
         a.server.listen = "0.0.0.0:8443";
         a.server.tls.mode = "lan-token";
         a.server.enabled = true;
       },
       "config: a2a.server.advertise_url is required when a2a.server.listen is not loopback"},
      {"no port", [](A2AConfig& a) { a.server.listen = "localhost"; },
       R"(config: a2a.server.listen must be host:port, got "localhost")"},
      {"empty port", [](A2AConfig& a) { a.server.listen = "localhost:"; },
       R"(config: a2a.server.listen must be host:port, got "localhost:")"},
      {"control in name", [](A2AConfig& a) { a.server.name = "node\x7f"; },
       "config: a2a.server.name must not contain control characters"},
      {"mtls without key",
       [](A2AConfig& a) {
         a.server.tls.mode = "mtls";
         a.server.tls.cert_ref = EnvRef("CERT");
       },
       "config: a2a.server.tls.mode=mtls requires cert_ref and key_ref"},
      {"mtls complete",
       [](A2AConfig& a) {
         a.server.tls.mode = "mtls";
         a.server.tls.cert_ref = EnvRef("CERT");
         a.server.tls.key_ref = EnvRef("KEY");
       },
       ""},
      {"duplicate peer",
       [](A2AConfig& a) {
         a.server.peers = std::vector<A2APeerConfig>{{.id = "a"}, {.id = "a"}};
       },
       R"(config: a2a.server.peers[1]: duplicate peer id "a")"},
      {"ids differ by blank",
       [](A2AConfig& a) {
         a.server.peers = std::vector<A2APeerConfig>{{.id = "a"}, {.id = "a "}};
       },
       ""},
      {"trusted peer without skills",
       [](A2AConfig& a) {
         a.server.peers = std::vector<A2APeerConfig>{{.id = "p", .trust = "trusted"}};
       },
       "config: a2a.server.peers[0]: a trusted peer must declare the skills it may request"},
      {"profile without trust",
       [](A2AConfig& a) {
         a.server.peers = std::vector<A2APeerConfig>{{.id = "p", .profile = "trusted-session"}};
       },
       "config: a2a.server.peers[0]: profile trusted-session requires trust=trusted"},
      {"max_retries -1", [](A2AConfig& a) { a.limits.max_retries = -1; }, ""},
      {"max_retries -2", [](A2AConfig& a) { a.limits.max_retries = -2; },
       "config: a2a.limits.max_retries must be >= -1"},
      {"task_ttl alone",
       [](A2AConfig& a) {
         a.limits.task_ttl = 10min;
         a.limits.max_task_ttl = {};
       },
       ""},
      {"task_ttl over max", [](A2AConfig& a) { a.limits.task_ttl = 31min; },
       "config: a2a.limits.task_ttl must not exceed a2a.limits.max_task_ttl"},
      {"negative queue", [](A2AConfig& a) { a.limits.queue_depth = -1; },
       "config: a2a.limits.queue_depth must be >= 0"},
      {"registry ftp",
       [](A2AConfig& a) {
         a.registry.discover_urls = std::vector<std::string>{"https://ok.example", "ftp://x"};
       },
       R"(config: a2a.registry.discover_urls[1]: "ftp://x" must be an http(s) URL)"},
      {"registry blank", [](A2AConfig& a) { a.registry.urls = std::vector<std::string>{"   "}; },
       R"(config: a2a.registry.urls[0]: "   " must be an http(s) URL)"},
      {"registry no host",
       [](A2AConfig& a) { a.registry.publish_urls = std::vector<std::string>{"http://"}; },
       R"(config: a2a.registry.publish_urls[0]: "http://" has no host)"},
      {"second revoked key blank",
       [](A2AConfig& a) {
         a.identity.revoked_keys = std::vector<std::string>{"k", "  "};
       },
       "config: a2a.identity.revoked_keys[1] must not be empty"},
      {"publish without server", [](A2AConfig& a) { a.registry.publish = true; }, ""},
      {"bad peer token", [](A2AConfig& a) { a.client.peer_token_ref = SecretRef{}; },
       R"(config: a2a.client.peer_token_ref: credentials: unknown source type "")"},
  };
  for (const auto& tc : cases) {
    A2AConfig a = DefaultA2AConfig();
    tc.edit(a);
    auto r = ValidateA2A(a);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(ValidateA2A, URLParseFailureWrapsTheParserError) {
  A2AConfig a = DefaultA2AConfig();
  a.trace.trace_ui_url = "http://host:port/";
  auto r = ValidateA2A(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      R"(config: a2a.trace.trace_ui_url: "http://host:port/" is not a URL: parse "http://host:port/": invalid port ":port" after host)");
}

TEST(A2AJson, RoundTripKeepsValues) {
  A2AConfig a = DefaultA2AConfig();
  a.server.peers = std::vector<A2APeerConfig>{
      {.id = "p1", .trust = "trusted", .skills = std::vector<std::string>{"s"}}};
  a.registry.token_ref = EnvRef("TOK");
  a.client.allow_http_loopback = false;
  auto text = a.MarshalJSON();
  ASSERT_TRUE(text);
  A2AConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(*text));
  EXPECT_EQ(back, a);
  // A duration is a number of nanoseconds.
  EXPECT_NE(text->find("\"task_ttl\":300000000000"), std::string::npos) << *text;
  A2AConfig untouched = a;
  EXPECT_FALSE(untouched.UnmarshalJSON(R"({"limits":{"task_ttl":"5m"}})"));
  EXPECT_EQ(untouched, a);
}

}  // namespace
}  // namespace oru::foundation::config
