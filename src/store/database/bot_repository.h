// The durable state of the chat bots: bindings of chat conversations to sessions, known chat
// users, seen inbound messages, the delivery outbox with leases and retries, the audit trail,
// one-time pairing codes, and the WeChat iLink account with its cursor and context tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

using Platform = std::string;        // "feishu", "clawbot"
using DeliveryStatus = std::string;  // "pending", "sending", "sent", "failed"

struct Binding {
  uint64_t ID = 0;
  database::Platform Platform;
  std::string AccountID;
  std::string ConversationID;
  std::string ThreadKey;
  std::string SessionID;
  int64_t WorkspaceID = 0;
  std::string OwnerUserID;
  std::string Title;
  std::string SettingsJSON;
  uint64_t LastSeq = 0;
  base::TimePoint LastMessageAt = base::ZeroTime();
  base::TimePoint CreatedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();
};

struct Identity {
  uint64_t ID = 0;
  database::Platform Platform;
  std::string AccountID;
  std::string UserID;
  std::string Role;
  std::string DisplayName;
  std::string OruUserID;
  base::TimePoint PairedAt = base::ZeroTime();
};

struct Delivery {
  uint64_t ID = 0;
  uint64_t BindingID = 0;
  std::string SessionID;
  uint64_t Seq = 0;
  std::string TurnID;
  std::string Kind;
  std::string PayloadJSON;
  DeliveryStatus Status;
  int64_t Attempts = 0;
  base::TimePoint NextAttemptAt = base::ZeroTime();
  base::TimePoint LockedUntil = base::ZeroTime();
  std::string LastError;
  base::TimePoint CreatedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();
};

struct AuditEntry {
  uint64_t ID = 0;
  database::Platform Platform;
  std::string AccountID;
  std::string ActorID;
  std::string Action;
  std::string SessionID;
  std::string CommandID;
  std::string ApprovalID;
  std::string Detail;
  base::TimePoint CreatedAt = base::ZeroTime();  // zero means now
};

struct PairingCode {
  uint64_t ID = 0;
  std::string CodeHash;  // lower-case hex SHA-256 of the code text
  database::Platform Platform;
  std::string AccountID;  // empty: any account of the platform
  std::string OruUserID;
  std::string Role;
  base::TimePoint ExpiresAt = base::ZeroTime();
  base::TimePoint UsedAt = base::ZeroTime();  // zero while not used
  base::TimePoint CreatedAt = base::ZeroTime();
};

struct ClawBotAccount {
  std::string AccountID;
  std::string BotID;
  std::string UserID;
  std::string BaseURL;
  base::TimePoint SavedAt = base::ZeroTime();
};

// "database: pairing code already used": a second redemption of one code.
const base::Error& ErrPairingCodeUsed();

class BotRepository {
 public:
  explicit BotRepository(Handle& db) : db_(&db) {}

  // Bindings.
  base::Result<std::optional<database::Binding>> Binding(const base::Context& ctx,
                                                         std::string_view platform,
                                                         std::string_view account_id,
                                                         std::string_view conversation_id,
                                                         std::string_view thread_key);
  base::Result<std::optional<database::Binding>> BindingByID(const base::Context& ctx, uint64_t id);
  base::Result<std::vector<database::Binding>> ListBindings(const base::Context& ctx);
  base::Result<database::Binding> PutBinding(const base::Context& ctx, database::Binding binding);
  base::Result<void> DeleteBinding(const base::Context& ctx, uint64_t id);

  // Identities.
  base::Result<std::optional<database::Identity>> Identity(const base::Context& ctx,
                                                           std::string_view platform,
                                                           std::string_view account_id,
                                                           std::string_view user_id);
  base::Result<database::Identity> UpsertIdentity(const base::Context& ctx,
                                                  database::Identity identity);
  base::Result<void> DeleteIdentity(const base::Context& ctx, std::string_view platform,
                                    std::string_view account_id, std::string_view user_id);

  // Seen messages: true on the first sighting.
  base::Result<bool> MarkSeen(const base::Context& ctx, std::string_view platform,
                              std::string_view account_id, std::string_view message_id);
  base::Result<void> ForgetSeen(const base::Context& ctx, std::string_view platform,
                                std::string_view account_id, std::string_view message_id);

  // The outbox.
  base::Result<Delivery> EnqueueDelivery(const base::Context& ctx, const Delivery& delivery);
  base::Result<std::vector<Delivery>> ClaimDeliveries(const base::Context& ctx, base::TimePoint now,
                                                      int64_t limit);
  base::Result<void> FinishDelivery(const base::Context& ctx, uint64_t id, std::string_view status,
                                    std::string_view error_text);

  // Audit.
  base::Result<void> AppendAudit(const base::Context& ctx, const AuditEntry& entry);
  base::Result<std::vector<AuditEntry>> ListAudit(const base::Context& ctx, int64_t limit);

  // Pairing codes.
  base::Result<PairingCode> SavePairingCode(const base::Context& ctx, const PairingCode& code);
  base::Result<std::optional<PairingCode>> PairingCodeByHash(const base::Context& ctx,
                                                             std::string_view platform,
                                                             std::string_view account_id,
                                                             std::string_view code_hash);
  // Stamps the code used; ErrPairingCodeUsed when it was used already (or does not exist), so
  // two redemptions of one code cannot both succeed.
  base::Result<void> UsePairingCode(const base::Context& ctx, uint64_t id, base::TimePoint at);

  // The iLink account.
  base::Result<std::optional<database::ClawBotAccount>> ClawBotAccount(const base::Context& ctx,
                                                                       std::string_view account_id);
  base::Result<void> SaveClawBotAccount(const base::Context& ctx,
                                        const database::ClawBotAccount& account);
  base::Result<void> DeleteClawBotAccount(const base::Context& ctx, std::string_view account_id);
  base::Result<std::string> ClawBotContextToken(const base::Context& ctx,
                                                std::string_view account_id,
                                                std::string_view user_id);
  base::Result<void> SaveClawBotContextToken(const base::Context& ctx, std::string_view account_id,
                                             std::string_view user_id, std::string_view token);
  base::Result<std::string> ClawBotCursor(const base::Context& ctx, std::string_view account_id);
  base::Result<void> SaveClawBotCursor(const base::Context& ctx, std::string_view account_id,
                                       std::string_view cursor);

 private:
  Handle* db_;
};

}  // namespace oru::store::database
