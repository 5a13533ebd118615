// The `bot` section: the chat bots' session policy, admission of chat users, limits, and the
// Feishu/Lark and WeChat iLink adapters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/secret_ref.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/policy.h"

namespace oru::foundation::config {

struct BotAuthConfig {
  std::string mode;
  base::Duration pairing_ttl{0};
  std::optional<std::vector<std::string>> allow_users;

  bool operator==(const BotAuthConfig&) const = default;
};

struct BotLimitsConfig {
  int64_t max_prompt_bytes = 0;
  int64_t max_attachments = 0;
  int64_t max_attachment_bytes = 0;
  int64_t max_concurrent_turns = 0;
  base::Duration turn_timeout{0};

  bool operator==(const BotLimitsConfig&) const = default;
};

struct BotFeishuConfig {
  bool enabled = false;
  std::string app_id;
  std::optional<SecretRef> app_secret_ref;
  std::string domain;
  bool require_mention = false;
  bool streaming = false;
  base::Duration card_update_interval{0};
  standard::ModelRef default_model;
  int64_t workspace_id = 0;

  bool operator==(const BotFeishuConfig&) const = default;
};

struct BotClawBotConfig {
  bool enabled = false;
  std::string channel_version;
  std::string bot_agent;
  std::string base_url;
  std::string cdn_base_url;
  std::string account_file;
  base::Duration long_poll_timeout{0};
  int64_t media_max_bytes = 0;
  std::optional<bool> typing;
  std::string output_format;
  bool voice_bubble = false;
  std::string voice_reply;
  standard::ModelRef default_model;
  int64_t workspace_id = 0;

  // The typing switch; true when absent.
  bool TypingEnabled() const { return typing.value_or(true); }
  bool operator==(const BotClawBotConfig&) const = default;
};

struct BotConfig {
  bool enabled = false;
  standard::ExecutionPreset execution_preset;
  bool allow_full_access = false;
  standard::ModelRef default_model;
  BotAuthConfig auth;
  BotLimitsConfig limits;
  BotFeishuConfig feishu;
  BotClawBotConfig clawbot;

  // A copy with the defaults filled in.
  BotConfig Effective() const;
  BotConfig Clone() const { return *this; }
  // Equal to the empty record; a present empty list is not empty.
  bool IsZero() const { return *this == BotConfig{}; }

  // The bot settings' JSON form (durations as duration texts).
  base::Result<std::string> MarshalJSON() const;
  // Replaces this record only when the whole text was read.
  base::Result<void> UnmarshalJSON(std::string_view text);

  bool operator==(const BotConfig&) const = default;
};

// The public API hosts of the chat platforms.
inline constexpr const char* kFeishuDefaultDomain = "https://open.feishu.cn";
inline constexpr const char* kClawBotDefaultBaseURL = "https://ilinkai.weixin.qq.com";
inline constexpr const char* kClawBotDefaultCDNBaseURL = "https://novac2c.cdn.weixin.qq.com/c2c";

// The first failing rule of the effective section.
base::Result<void> ValidateBot(const BotConfig& bot);

}  // namespace oru::foundation::config
