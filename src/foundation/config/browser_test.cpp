#include "foundation/config/browser.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace oru::foundation::config::browser {
namespace {

Config Decoded(const char* text) {
  Config c = DefaultConfig();
  auto r = c.UnmarshalYAML(YAML::Load(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return c;
}

TEST(BrowserConfigYaml, OnlyEnabledFalseIsNamedAndEverythingElseZero) {
  Config c = Decoded("enabled: false");
  EXPECT_TRUE(c.presence.enabled);
  EXPECT_TRUE(c.Named());
  Config zero;
  zero.presence.enabled = true;
  EXPECT_EQ(c, zero);
  // Alone it lacks a backend; the defaults below it supply one.
  auto err = c.Validate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), R"(browser: unknown backend "" (only "relay" is implemented))");
}

TEST(BrowserConfigYaml, NestedSwitchesAreNamed) {
  Config c = Decoded(
      "relay: {auto_connect: false, port: 9222}\n"
      "behavior: {screenshot_on_failure: false}\n"
      "policy: {full_cdp: true, allowed_domains: [a.example]}\n");
  EXPECT_TRUE(c.presence.auto_connect);
  EXPECT_TRUE(c.presence.screenshot_on_failure);
  EXPECT_TRUE(c.presence.full_cdp);
  EXPECT_FALSE(c.presence.enabled);
  EXPECT_FALSE(c.presence.action_verification);
  EXPECT_FALSE(c.presence.evaluate);
  EXPECT_EQ(c.relay.port, 9222);
  EXPECT_EQ(c.policy.allowed_domains, std::vector<std::string>{"a.example"});
}

TEST(BrowserConfigYaml, WrongKindFailsAndLeavesTargetUnchanged) {
  Config c = DefaultConfig();
  auto r = c.UnmarshalYAML(YAML::Load("relay: {port: abc}"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("line 1"), std::string::npos);
  EXPECT_EQ(c, DefaultConfig());
  EXPECT_FALSE(c.UnmarshalYAML(YAML::Load("enabled: [1]")));
}

TEST(BrowserConfigValidate, Table) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"localhost", [](Config& c) { c.relay.host = "localhost"; },
       R"(browser: relay host "localhost" must be a loopback address)"},
      {"127.0.0.2", [](Config& c) { c.relay.host = "127.0.0.2"; }, ""},
      {"::1", [](Config& c) { c.relay.host = "::1"; }, ""},
      {"mapped", [](Config& c) { c.relay.host = "::ffff:127.0.0.1"; }, ""},
      {"any", [](Config& c) { c.relay.host = "0.0.0.0"; },
       R"(browser: relay host "0.0.0.0" must be a loopback address)"},
      {"lan", [](Config& c) { c.relay.host = "192.168.1.4"; },
       R"(browser: relay host "192.168.1.4" must be a loopback address)"},
      {"port 65535", [](Config& c) { c.relay.port = 65535; }, ""},
      {"port 65536", [](Config& c) { c.relay.port = 65536; },
       "browser: relay port 65536 out of range"},
      {"port -1", [](Config& c) { c.relay.port = -1; }, "browser: relay port -1 out of range"},
      {"timeout 0", [](Config& c) { c.behavior.timeout_seconds = 0; },
       "browser: timeout_seconds must be > 0"},
      {"timeout 1", [](Config& c) { c.behavior.timeout_seconds = 1; }, ""},
      {"Stable", [](Config& c) { c.behavior.wait_strategy = "Stable"; },
       R"(browser: unknown wait_strategy "Stable")"},
      {"uploads empty", [](Config& c) { c.policy.uploads = ""; },
       R"(browser: policy switch "" must be on/off/ask)"},
      {"downloads ASK", [](Config& c) { c.policy.downloads = "ASK"; },
       R"(browser: policy switch "ASK" must be on/off/ask)"},
      {"backend hides port",
       [](Config& c) {
         c.backend = "cdp";
         c.relay.port = 70000;
       },
       R"(browser: unknown backend "cdp" (only "relay" is implemented))"},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    tc.edit(c);
    auto r = c.Validate();
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(BrowserConfig, TimeoutPrefersDerivedLimit) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(30));
  c.behavior.timeout = std::chrono::seconds(5);
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(5));
  c.behavior.timeout = {};
  c.behavior.timeout_seconds = 10'000'000'000;  // past what nanoseconds hold
  EXPECT_EQ(c.Timeout(), base::Duration::max());
}

TEST(BrowserPatch, PresentMembersReplaceAbsentOnesKeep) {
  Config base = DefaultConfig();
  base.relay.port = 9000;
  base.policy.allowed_domains = {"a.example", "b.example"};
  base.presence.enabled = true;
  base.behavior.timeout = std::chrono::seconds(7);

  Patch empty = nlohmann::json::object().get<Patch>();
  EXPECT_EQ(empty.Apply(base), base);

  Patch p =
      nlohmann::json::parse(R"({"policy":{"allowed_domains":[]},"relay":{"port":0}})").get<Patch>();
  Config got = p.Apply(base);
  EXPECT_TRUE(got.policy.allowed_domains.empty());
  EXPECT_EQ(got.relay.port, 0);
  EXPECT_EQ(got.relay.host, base.relay.host);
  EXPECT_TRUE(got.presence.enabled);
  EXPECT_EQ(got.behavior.timeout, std::chrono::seconds(7));

  // A patch written back keeps only its present members.
  EXPECT_EQ(nlohmann::json(p).dump(), R"({"policy":{"allowed_domains":[]},"relay":{"port":0}})");
}

TEST(BrowserConfigJson, RoundTripDropsPresenceAndDerivedLimit) {
  Config c = DefaultConfig();
  c.presence.evaluate = true;
  c.behavior.timeout = std::chrono::seconds(3);
  c.policy.blocked_domains = {"x.example"};
  Config back = nlohmann::json(c).get<Config>();
  Config want = c;
  want.presence = {};
  want.behavior.timeout = {};
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace oru::foundation::config::browser
