#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "foundation/config/config.h"

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;
using store::credentials::SecretRef;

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
      {"header", [](AppConfig& c) {
         c.providers[standard::ProviderID("openai")].headers["X"] = "1";
       },
       true},
      {"search key", [](AppConfig& c) { c.search.keys["exa"] = "k"; }, true},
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
  c.github.token = SecretRef{store::credentials::kSourceCommand, "", "", "", "gh", {"auth", "token"}};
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

TEST(Redacted, MasksKeysAndHeaders) {
  AppConfig c = DefaultAppConfig();
  c.search.keys = {{"exa", ""}, {"tavily", "tv-secret"}};
  c.providers[standard::ProviderID("openai")].headers = {{"Authorization", "Bearer sk-1"}};
  AppConfig r = c.Redacted();
  EXPECT_EQ(r.search.keys, (StringMap{{"exa", "***"}, {"tavily", "***"}}));
  EXPECT_EQ(r.zizuveve.api_key, "");
  EXPECT_EQ(r.providers.at(standard::ProviderID("openai")).headers.at("Authorization"), "***");
  // References are not secrets and stay visible.
  EXPECT_EQ(r.providers.at(standard::ProviderID("openai")).credential,
            c.providers.at(standard::ProviderID("openai")).credential);
  // The source is untouched.
  EXPECT_EQ(c.search.keys.at("tavily"), "tv-secret");

  c.zizuveve.api_key = "zz";
  EXPECT_EQ(c.Redacted().zizuveve.api_key, "***");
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
  a.search.keys["k"] = "v";
  EXPECT_EQ(b.providers.size(), 3u);
  EXPECT_TRUE(b.search.keys.empty());
}

}  // namespace
}  // namespace oru::foundation::config
