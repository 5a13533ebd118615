#include "foundation/config/bot.h"

#include <gtest/gtest.h>

#include <chrono>

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;
using foundation::config::SecretRef;

TEST(BotEffective, FillsDefaultsButNotSwitches) {
  BotConfig b;
  b.limits.max_attachments = -3;
  BotConfig e = b.Effective();
  EXPECT_EQ(e.auth.mode, "pairing");
  EXPECT_EQ(e.auth.pairing_ttl, 10min);
  EXPECT_EQ(e.limits.max_prompt_bytes, 32768);
  EXPECT_EQ(e.limits.max_attachments, 5);
  EXPECT_EQ(e.limits.max_attachment_bytes, 20971520);
  EXPECT_EQ(e.limits.max_concurrent_turns, 4);
  EXPECT_EQ(e.limits.turn_timeout, 30min);
  EXPECT_EQ(e.feishu.domain, kFeishuDefaultDomain);
  EXPECT_EQ(e.feishu.card_update_interval, 1s);
  EXPECT_EQ(e.clawbot.channel_version, "2.4.10");
  EXPECT_EQ(e.clawbot.bot_agent, "Oru/1.0");
  EXPECT_EQ(e.clawbot.account_file, "clawbot/account.json");
  EXPECT_EQ(e.clawbot.long_poll_timeout, 35s);
  EXPECT_EQ(e.clawbot.output_format, "plain");
  EXPECT_EQ(e.clawbot.voice_reply, "off");
  EXPECT_TRUE(e.clawbot.TypingEnabled());
  EXPECT_FALSE(e.enabled);
  EXPECT_TRUE(ValidateBot(b));
}

TEST(BotClawBot, TypingPresentFalse) {
  BotClawBotConfig c;
  c.typing = false;
  EXPECT_FALSE(c.TypingEnabled());
}

TEST(ValidateBot, Table) {
  struct Case {
    const char* name;
    void (*edit)(BotConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"empty", [](BotConfig&) {}, ""},
      {"bad preset", [](BotConfig& b) { b.execution_preset = standard::ExecutionPreset("yolo"); },
       R"(config: bot.execution_preset must be request-approval, auto-approve or full-access, got "yolo")"},
      {"full access refused",
       [](BotConfig& b) { b.execution_preset = standard::kExecutionPresetFullAccess; },
       "config: bot.execution_preset=full-access requires bot.allow_full_access=true"},
      {"full access allowed",
       [](BotConfig& b) {
         b.execution_preset = standard::kExecutionPresetFullAccess;
         b.allow_full_access = true;
       },
       ""},
      {"auth mode", [](BotConfig& b) { b.auth.mode = "open"; },
       R"(config: bot.auth.mode must be pairing or allowlist, got "open")"},
      {"feishu workspace", [](BotConfig& b) { b.feishu.workspace_id = -1; },
       "config: bot.feishu.workspace_id must be >= 0"},
      {"feishu bad ref", [](BotConfig& b) { b.feishu.app_secret_ref = SecretRef{}; },
       R"(config: bot.feishu.app_secret_ref: credentials: unknown source type "")"},
      {"feishu no app id", [](BotConfig& b) { b.feishu.enabled = true; },
       "config: bot.feishu.enabled requires app_id"},
      {"feishu no secret",
       [](BotConfig& b) {
         b.feishu.enabled = true;
         b.feishu.app_id = "cli_x";
       },
       "config: bot.feishu.enabled requires app_secret_ref"},
      {"clawbot format", [](BotConfig& b) { b.clawbot.output_format = "html"; },
       R"(config: bot.clawbot.output_format must be plain or markdown, got "html")"},
      {"clawbot voice", [](BotConfig& b) { b.clawbot.voice_reply = "always"; },
       R"(config: bot.clawbot.voice_reply must be off or mirror, got "always")"},
      {"account climbs", [](BotConfig& b) { b.clawbot.account_file = "../x.json"; },
       R"(config: bot.clawbot.account_file must stay under ORU_HOME, got "../x.json")"},
      {"account climbs backslash", [](BotConfig& b) { b.clawbot.account_file = "..\\x.json"; },
       R"(config: bot.clawbot.account_file must stay under ORU_HOME, got "..\\x.json")"},
      {"account absolute", [](BotConfig& b) { b.clawbot.account_file = "/etc/x.json"; },
       R"(config: bot.clawbot.account_file must stay under ORU_HOME, got "/etc/x.json")"},
      {"account inner dotdot", [](BotConfig& b) { b.clawbot.account_file = "sub/../file.json"; },
       ""},
      {"blank channel",
       [](BotConfig& b) {
         b.clawbot.enabled = true;
         b.clawbot.channel_version = "   ";
       },
       "config: bot.clawbot.enabled requires channel_version"},
  };
  for (const auto& tc : cases) {
    BotConfig b;
    tc.edit(b);
    auto r = ValidateBot(b);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(BotJson, DurationTexts) {
  BotConfig b;
  ASSERT_TRUE(b.UnmarshalJSON(R"({"auth":{"pairing_ttl":"15m"}})"));
  EXPECT_EQ(b.auth.pairing_ttl, 15min);
  auto text = b.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"enabled":false,"allow_full_access":false,"auth":{"pairing_ttl":"15m0s"}})");

  BotConfig before = b;
  auto bad = b.UnmarshalJSON(R"({"auth":{"pairing_ttl":"15 minutes"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("bot.auth.pairing_ttl: ")) << bad.error().Message();
  EXPECT_EQ(b, before);
}

TEST(BotJson, RoundTripDropsNegativeDurationsAndEmptyLists) {
  BotConfig b = BotConfig{}.Effective();
  b.enabled = true;
  b.clawbot.long_poll_timeout = -1s;
  b.auth.allow_users = std::vector<std::string>{};
  b.feishu.app_secret_ref = SecretRef{kSourceKeyring, "", "svc", "acct"};
  auto text = b.MarshalJSON();
  ASSERT_TRUE(text);
  BotConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(*text));
  BotConfig want = b;
  want.clawbot.long_poll_timeout = {};
  want.auth.allow_users.reset();
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace oru::foundation::config
