#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "foundation/config/config.h"

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;
using foundation::config::SecretRef;

nlohmann::json Parsed(const AppConfig& c) {
  auto text = c.MarshalJSON();
  EXPECT_TRUE(text);
  return nlohmann::json::parse(text ? *text : "{}");
}

ProviderConfig Extra(const char* url) {
  ProviderConfig p;
  p.protocol = standard::ProtocolID("openai-chat-completions");
  p.base_url = url;
  return p;
}

TEST(Revision, IndependentOfInsertionOrder) {
  AppConfig a = DefaultAppConfig(), b = DefaultAppConfig();
  a.providers[standard::ProviderID("zz")] = Extra("https://z.example");
  a.providers[standard::ProviderID("aa")] = Extra("https://a.example");
  b.providers[standard::ProviderID("aa")] = Extra("https://a.example");
  b.providers[standard::ProviderID("zz")] = Extra("https://z.example");
  EXPECT_EQ(a.MarshalJSON().value(), b.MarshalJSON().value());
  EXPECT_EQ(CalculateRevision(a), CalculateRevision(b));
}

TEST(Revision, ChangesWithWrittenMembersNotMarkers) {
  const AppConfig base = DefaultAppConfig();
  const uint64_t rev = CalculateRevision(base);
  EXPECT_EQ(rev, CalculateRevision(DefaultAppConfig()));
  EXPECT_NE(rev, 1u);

  struct Case {
    const char* name;
    void (*edit)(AppConfig&);
    bool changes;
  };
  const Case cases[] = {
      {"marker", [](AppConfig& c) { c.tui.mouse_set = true; }, false},
      {"legacy marker", [](AppConfig& c) { c.legacy_sandbox_detected = true; }, false},
      {"browser presence", [](AppConfig& c) { c.browser.presence.enabled = true; }, false},
      {"browser derived limit", [](AppConfig& c) { c.browser.behavior.timeout = 5s; }, false},
      {"theme", [](AppConfig& c) { c.tui.theme = "light"; }, true},
      {"header",
       [](AppConfig& c) { c.providers[standard::ProviderID("openai")].headers["X"] = "1"; }, true},
      {"search key", [](AppConfig& c) { c.search.keys["exa"].plain = "k"; }, true},
      {"plain classifier key", [](AppConfig& c) { c.zizuveve.api_key.plain = "zk"; }, true},
      {"bot", [](AppConfig& c) { c.bot.enabled = true; }, true},
      {"sandbox", [](AppConfig& c) { c.sandbox.fail_if_unavailable = true; }, true},
      {"timeout", [](AppConfig& c) { c.runtime.default_tool_timeout = 61s; }, true},
  };
  for (const auto& tc : cases) {
    AppConfig c = base;
    tc.edit(c);
    EXPECT_EQ(CalculateRevision(c) != rev, tc.changes) << tc.name;
  }
}

TEST(JsonForm, DefaultsShape) {
  nlohmann::json j = Parsed(DefaultAppConfig());
  EXPECT_FALSE(j.contains("sandbox"));
  EXPECT_FALSE(j.contains("bot"));
  EXPECT_TRUE(j.contains("schedules"));
  EXPECT_TRUE(j.contains("a2a"));
  EXPECT_TRUE(j.contains("media"));
  EXPECT_EQ(j["runtime"]["default_tool_timeout"], 60000000000LL);
  EXPECT_EQ(j["providers"]["openai"]["credential"]["source"], "env");
  EXPECT_EQ(j["default_model"], (nlohmann::json{{"provider_id", ""}, {"model_id", ""}}));
  EXPECT_EQ(j["observability"]["tracing"]["enabled"], false);
  // Sections in the record's order.
  auto text = DefaultAppConfig().MarshalJSON().value();
  EXPECT_TRUE(text.starts_with(R"({"default_model":)"));
  EXPECT_LT(text.find(R"("tui":)"), text.find(R"("storage":)"));
  EXPECT_LT(text.find(R"("a2a":)"), text.find(R"("media":)"));
}

TEST(JsonForm, BotDurationsAreTexts) {
  AppConfig c = DefaultAppConfig();
  c.bot = BotConfig{}.Effective();
  nlohmann::json j = Parsed(c);
  EXPECT_EQ(j["bot"]["auth"]["pairing_ttl"], "10m0s");
  EXPECT_EQ(j["bot"]["clawbot"]["long_poll_timeout"], "35s");
}

TEST(JsonForm, DurationMustBeAnInteger) {
  AppConfig c = DefaultAppConfig();
  AppConfig before = c;
  EXPECT_FALSE(c.UnmarshalJSON(R"({"runtime":{"default_tool_timeout":"60s"}})"));
  EXPECT_FALSE(c.UnmarshalJSON(R"({"runtime":{"default_tool_timeout":1.5}})"));
  EXPECT_EQ(c, before);
  ASSERT_TRUE(c.UnmarshalJSON(R"({"runtime":{"default_tool_timeout":5}})"));
  EXPECT_EQ(c.runtime.default_tool_timeout, 5ns);
  // Absent members are zero, not defaults.
  EXPECT_EQ(c.tui.theme, "");
}

TEST(JsonForm, AMemberGivenTwiceIsRefused) {
  AppConfig c = DefaultAppConfig();
  EXPECT_FALSE(c.UnmarshalJSON(R"({"tui":{"theme":"dark","theme":"light"}})"));
  EXPECT_EQ(c, DefaultAppConfig());
}

TEST(JsonForm, RoundTrip) {
  AppConfig c = DefaultAppConfig();
  c.default_model = standard::ParseModelRef("anthropic/claude-x");
  c.security.rules = {{.name = "no-rm", .match = {.commands = {"rm *"}}, .action = "deny"}};
  c.tools.overrides["bash"] = {.risk = standard::kRiskHigh};
  c.tools.hooks = {{.name = "fmt", .event = "PostToolUse", .command = "make fmt"}};
  c.tui.scoped_models = StringList{};  // present but empty
  c.tui.mouse_set = true;
  c.sandbox.credentials.env_vars["AWS_SECRET"] = "mask";
  c.sandbox.compat.allow_pty = false;
  c.providers[standard::ProviderID("openai")].models["gpt-x"].context_window = 1000;
  c.github.token = SecretRef{kSourceCommand, "", "", "", "gh", {"auth", "token"}};
  c.logging.max_backups = 0;
  c.bot.clawbot.typing = false;
  c.media.capabilities.transcribe.decoder.command = {"decode", "{in}", "{out}"};

  AppConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(c.MarshalJSON().value()));
  AppConfig want = c;
  want.tui.scoped_models.reset();
  want.tui.mouse_set = false;
  EXPECT_EQ(back, want);
}

TEST(JsonForm, ModelReferenceTextFormIsRead) {
  AppConfig c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"default_model":"openai/gpt-x"})"));
  EXPECT_EQ(c.default_model.provider_id.String(), "openai");
  EXPECT_EQ(c.default_model.model_id.String(), "gpt-x");
}

SecretSetting Plain(std::string text) { return SecretSetting{.plain = std::move(text)}; }

SecretSetting Ring(std::string account) {
  return SecretSetting{
      .ref = SecretRef{.Source = kSourceKeyring, .Service = "oru", .Account = std::move(account)}};
}

TEST(Redacted, MasksKeysAndHeaders) {
  AppConfig c = DefaultAppConfig();
  c.search.keys = {{"exa", Plain("")}, {"tavily", Plain("tv-secret")}, {"other", Ring("s")}};
  c.providers[standard::ProviderID("openai")].headers = {{"Authorization", "Bearer sk-1"}};
  AppConfig r = c.Redacted();
  EXPECT_EQ(r.search.keys,
            (SecretMap{{"exa", Plain("***")}, {"tavily", Plain("***")}, {"other", Ring("s")}}));
  EXPECT_EQ(r.zizuveve.api_key, SecretSetting{});
  EXPECT_EQ(r.providers.at(standard::ProviderID("openai")).headers.at("Authorization"), "***");
  // References are not secrets and stay visible.
  EXPECT_EQ(r.providers.at(standard::ProviderID("openai")).credential,
            c.providers.at(standard::ProviderID("openai")).credential);
  // The source is untouched.
  EXPECT_EQ(c.search.keys.at("tavily").plain, "tv-secret");

  c.zizuveve.api_key = Plain("zz");
  EXPECT_EQ(c.Redacted().zizuveve.api_key, Plain("***"));
  c.zizuveve.api_key = Ring("zizuveve");
  EXPECT_EQ(c.Redacted().zizuveve.api_key, Ring("zizuveve"));
}

TEST(JsonForm, PlainSecretsAreMaskedAndReferencesKept) {
  AppConfig c = DefaultAppConfig();
  c.search.keys = {{"exa", Plain("ex-plain-1")}, {"tavily", Ring("search-tavily")}};
  c.zizuveve.api_key = Plain("zz-plain-2");
  for (const AppConfig& shown : {c, c.Redacted()}) {
    std::string text = shown.MarshalJSON().value();
    EXPECT_EQ(text.find("plain-"), std::string::npos) << text;
    nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["search"]["keys"]["exa"], "***");
    const nlohmann::json ref = {
        {"source", "keyring"}, {"service", "oru"}, {"account", "search-tavily"}};
    EXPECT_EQ(j["search"]["keys"]["tavily"], ref);
    EXPECT_EQ(j["zizuveve"]["api_key"], "***");
  }

  // References come back whole; a plain secret comes back only as its mask.
  AppConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(c.MarshalJSON().value()));
  EXPECT_EQ(back.search.keys.at("tavily"), Ring("search-tavily"));
  EXPECT_EQ(back.search.keys.at("exa"), Plain("***"));
  c.zizuveve.api_key = Ring("zizuveve");
  ASSERT_TRUE(back.UnmarshalJSON(c.MarshalJSON().value()));
  EXPECT_EQ(back.zizuveve.api_key, Ring("zizuveve"));
  EXPECT_FALSE(back.UnmarshalJSON(R"({"search":{"keys":{"exa":7}}})"));
  EXPECT_FALSE(back.UnmarshalJSON(R"({"zizuveve":{"api_key":[]}})"));
}

TEST(Revision, PlainSecretsCountThoughMasked) {
  AppConfig a = DefaultAppConfig();
  a.search.keys["exa"] = Plain("one");
  AppConfig b = a;
  b.search.keys["exa"] = Plain("two");
  ASSERT_EQ(a.MarshalJSON().value(), b.MarshalJSON().value());
  EXPECT_NE(CalculateRevision(a), CalculateRevision(b));
  AppConfig z1 = DefaultAppConfig(), z2 = DefaultAppConfig();
  z1.zizuveve.api_key = Plain("one");
  z2.zizuveve.api_key = Plain("two");
  EXPECT_NE(CalculateRevision(z1), CalculateRevision(z2));
  EXPECT_EQ(CalculateRevision(a), CalculateRevision(AppConfig(a)));
}

TEST(Clone, SharesNothing) {
  AppConfig c = DefaultAppConfig();
  c.providers[standard::ProviderID("openai")].headers["A"] = "1";
  AppConfig copy = c.Clone();
  copy.providers[standard::ProviderID("openai")].headers["A"] = "2";
  copy.search.providers->push_back("other");
  EXPECT_EQ(c.providers.at(standard::ProviderID("openai")).headers.at("A"), "1");
  EXPECT_EQ(c.search.providers->size(), 2u);
}

TEST(DefaultAppConfig, ResultsAreIndependent) {
  AppConfig a = DefaultAppConfig();
  AppConfig b = DefaultAppConfig();
  a.providers[standard::ProviderID("x")] = Extra("https://x.example");
  a.search.keys["k"].plain = "v";
  EXPECT_EQ(b.providers.size(), 3u);
  EXPECT_TRUE(b.search.keys.empty());
}

}  // namespace
}  // namespace oru::foundation::config
