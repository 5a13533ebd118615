// The web UI's single owner account, its login sessions, recovery codes and a small key/value
// table. Only digests and hashes of secrets reach it; every time it compares comes from the
// caller.
#pragma once

#include <cstdint>
#include <map>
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

struct AuthUserRow {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string PasswordHash;
  base::TimePoint CreatedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();
  std::optional<base::TimePoint> LastLoginAt;
};

struct AuthSessionRow {
  std::string ID;
  std::string UserID;
  std::string TokenHash;  // bytes
  std::string CSRFHash;   // bytes
  std::string UserAgent;
  std::string IP;
  base::TimePoint CreatedAt = base::ZeroTime();
  base::TimePoint LastSeenAt = base::ZeroTime();
  base::TimePoint ExpiresAt = base::ZeroTime();
  std::optional<base::TimePoint> RevokedAt;
};

struct AuthRecoveryCodeRow {
  std::string ID;
  std::string UserID;
  std::string CodeHash;  // bytes
  std::optional<base::TimePoint> UsedAt;
  base::TimePoint CreatedAt = base::ZeroTime();
};

struct AuthMetaRow {
  std::string Key;
  std::string Value;
};

struct MetaValue {
  std::string value;
  bool found = false;
};

class AuthRepository {
 public:
  explicit AuthRepository(Handle& db) : db_(&db) {}

  // ErrRecordNotFound while no owner exists.
  base::Result<AuthUserRow> Owner(const base::Context& ctx);
  // Zero creation and update times are filled with now, in the caller's row.
  base::Result<void> CreateOwner(const base::Context& ctx, AuthUserRow& row);
  // Sets the named columns (and updated_at) of the owner row; the table gains "updated_at".
  // Only columns of auth_users can be named.
  base::Result<void> UpdateOwner(const base::Context& ctx, base::TimePoint now,
                                 std::map<std::string, Arg>& columns);

  base::Result<void> CreateSession(const base::Context& ctx, AuthSessionRow& row);
  // Revoked and expired sessions too; ErrRecordNotFound when none has the digest.
  base::Result<AuthSessionRow> SessionByTokenHash(const base::Context& ctx,
                                                  std::string_view token_hash);
  base::Result<void> TouchSession(const base::Context& ctx, std::string_view id,
                                  base::TimePoint now);
  base::Result<void> RevokeSession(const base::Context& ctx, std::string_view id,
                                   base::TimePoint now);
  base::Result<void> RevokeOtherSessions(const base::Context& ctx, std::string_view keep_id,
                                         base::TimePoint now);
  base::Result<void> RevokeAllSessions(const base::Context& ctx, base::TimePoint now);
  // Live sessions, newest login first.
  base::Result<std::vector<AuthSessionRow>> ListSessions(const base::Context& ctx,
                                                         base::TimePoint now);
  base::Result<void> PruneSessions(const base::Context& ctx, base::TimePoint cutoff);

  base::Result<void> ReplaceRecoveryCodes(const base::Context& ctx,
                                          std::vector<AuthRecoveryCodeRow>& codes);
  base::Result<int64_t> CountUnusedRecoveryCodes(const base::Context& ctx);
  // True exactly when this call used the code up.
  base::Result<bool> ConsumeRecoveryCode(const base::Context& ctx, std::string_view code_hash,
                                         base::TimePoint now);

  base::Result<MetaValue> Meta(const base::Context& ctx, std::string_view key);
  base::Result<void> SetMeta(const base::Context& ctx, std::string_view key,
                             std::string_view value);
  base::Result<void> DeleteMeta(const base::Context& ctx, std::string_view key);

  base::Result<void> DeleteAll(const base::Context& ctx);

 private:
  Handle* db_;
};

}  // namespace oru::store::database
