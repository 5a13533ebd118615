#include "foundation/config/bot.h"

#include <chrono>

#include "base/gofmt.h"
#include "foundation/config/internal/helpers.h"

namespace oru::foundation::config {

using namespace std::chrono_literals;
using base::Error;
using base::Quote;

namespace {

template <typename T>
void FillNonPositive(T& v, const T& def) {
  if (v <= T{}) v = def;
}

void FillEmpty(std::string& v, const char* def) {
  if (v.empty()) v = def;
}

}  // namespace

BotConfig BotConfig::Effective() const {
  BotConfig b = Clone();
  FillEmpty(b.auth.mode, "pairing");
  FillNonPositive(b.auth.pairing_ttl, base::Duration(10min));
  FillNonPositive(b.limits.max_prompt_bytes, int64_t{32768});
  FillNonPositive(b.limits.max_attachments, int64_t{5});
  FillNonPositive(b.limits.max_attachment_bytes, int64_t{20971520});
  FillNonPositive(b.limits.max_concurrent_turns, int64_t{4});
  FillNonPositive(b.limits.turn_timeout, base::Duration(30min));
  FillEmpty(b.feishu.domain, kFeishuDefaultDomain);
  FillNonPositive(b.feishu.card_update_interval, base::Duration(1s));
  auto& c = b.clawbot;
  FillEmpty(c.channel_version, "2.4.10");
  FillEmpty(c.bot_agent, "Oru/1.0");
  FillEmpty(c.base_url, kClawBotDefaultBaseURL);
  FillEmpty(c.cdn_base_url, kClawBotDefaultCDNBaseURL);
  FillEmpty(c.account_file, "clawbot/account.json");
  FillEmpty(c.output_format, "plain");
  FillEmpty(c.voice_reply, "off");
  FillNonPositive(c.long_poll_timeout, base::Duration(35s));
  FillNonPositive(c.media_max_bytes, int64_t{20971520});
  if (!c.typing) c.typing = true;
  return b;
}

base::Result<void> ValidateBot(const BotConfig& bot) {
  const BotConfig b = bot.Effective();
  const std::string& preset = b.execution_preset.String();
  if (!preset.empty() && preset != "request-approval" && preset != "auto-approve" &&
      preset != "full-access") {
    return Error::New(
        fmt::format("config: bot.execution_preset must be request-approval, auto-approve or "
                    "full-access, got {}",
                    Quote(preset)));
  }
  if (preset == "full-access" && !b.allow_full_access) {
    return Error::New(
        "config: bot.execution_preset=full-access requires bot.allow_full_access=true");
  }
  if (b.auth.mode != "pairing" && b.auth.mode != "allowlist") {
    return Error::New(fmt::format("config: bot.auth.mode must be pairing or allowlist, got {}",
                                  Quote(b.auth.mode)));
  }

  const auto& f = b.feishu;
  if (f.workspace_id < 0) return Error::New("config: bot.feishu.workspace_id must be >= 0");
  if (f.app_secret_ref) {
    if (auto r = f.app_secret_ref->Validate(); !r) {
      return base::Errorf("config: bot.feishu.app_secret_ref: {}", r.error());
    }
  }
  if (f.enabled) {
    if (internal::TrimSpace(f.app_id).empty()) {
      return Error::New("config: bot.feishu.enabled requires app_id");
    }
    if (!f.app_secret_ref) return Error::New("config: bot.feishu.enabled requires app_secret_ref");
  }

  const auto& c = b.clawbot;
  if (c.workspace_id < 0) return Error::New("config: bot.clawbot.workspace_id must be >= 0");
  if (c.output_format != "plain" && c.output_format != "markdown") {
    return Error::New(
        fmt::format("config: bot.clawbot.output_format must be plain or markdown, got {}",
                    Quote(c.output_format)));
  }
  if (c.voice_reply != "off" && c.voice_reply != "mirror") {
    return Error::New(fmt::format("config: bot.clawbot.voice_reply must be off or mirror, got {}",
                                  Quote(c.voice_reply)));
  }
  // Both separators count, so a file written on another platform cannot climb out either.
  if (internal::IsAbsoluteAnyPlatform(c.account_file) ||
      internal::ClimbsOut(internal::CleanBothSeparators(c.account_file))) {
    return Error::New(
        fmt::format("config: bot.clawbot.account_file must stay under ORU_HOME, got {}",
                    Quote(c.account_file)));
  }
  if (c.enabled && internal::TrimSpace(c.channel_version).empty()) {
    return Error::New("config: bot.clawbot.enabled requires channel_version");
  }
  return base::Ok();
}

}  // namespace oru::foundation::config
