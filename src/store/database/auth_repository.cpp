#include "store/database/auth_repository.h"

#include <set>

#include "store/database/database.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database {

namespace {

constexpr const char* kOwnerID = "owner";
constexpr const char* kSessionColumns =
    "id, user_id, token_hash, csrf_hash, user_agent, ip, created_at, last_seen_at, expires_at, "
    "revoked_at";

AuthSessionRow SessionFromRow(const Row& r) {
  AuthSessionRow s;
  s.ID = r.Text(0);
  s.UserID = r.Text(1);
  s.TokenHash = r.Text(2);
  s.CSRFHash = r.Text(3);
  s.UserAgent = r.Text(4);
  s.IP = r.Text(5);
  s.CreatedAt = r.Time(6);
  s.LastSeenAt = r.Time(7);
  s.ExpiresAt = r.Time(8);
  s.RevokedAt = r.OptTime(9);
  return s;
}

void FillZero(base::TimePoint& t) {
  if (base::IsZeroTime(t)) t = nowUTC();
}

}  // namespace

namespace internal {

base::Result<void> migrateAuth(Handle& tx) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS auth_users (id TEXT PRIMARY KEY CHECK (id = 'owner'), "
           "username TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, password_hash TEXT NOT "
           "NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, last_login_at "
           "DATETIME)",
           "CREATE TABLE IF NOT EXISTS auth_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL "
           "REFERENCES auth_users(id) ON DELETE CASCADE, token_hash BLOB NOT NULL UNIQUE, "
           "csrf_hash BLOB NOT NULL, user_agent TEXT, ip TEXT, created_at DATETIME NOT NULL, "
           "last_seen_at DATETIME NOT NULL, expires_at DATETIME NOT NULL, revoked_at DATETIME)",
           "CREATE INDEX IF NOT EXISTS idx_auth_sessions_expires ON auth_sessions(expires_at)",
           "CREATE INDEX IF NOT EXISTS idx_auth_sessions_user ON auth_sessions(user_id)",
           "CREATE TABLE IF NOT EXISTS auth_recovery_codes (id TEXT PRIMARY KEY, user_id TEXT NOT "
           "NULL REFERENCES auth_users(id) ON DELETE CASCADE, code_hash BLOB NOT NULL UNIQUE, "
           "used_at DATETIME, created_at DATETIME NOT NULL)",
           "CREATE INDEX IF NOT EXISTS idx_auth_recovery_codes_user ON "
           "auth_recovery_codes(user_id)",
           "CREATE TABLE IF NOT EXISTS auth_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
       }) {
    if (auto r = tx.Exec(base::Context::Background(), sql); !r) {
      return base::Errorf("database: auth schema: {}", r.error());
    }
  }
  return base::Ok();
}

}  // namespace internal

base::Result<AuthUserRow> AuthRepository::Owner(const base::Context& ctx) {
  auto row = db_->QueryRow(ctx,
                           "SELECT id, username, display_name, password_hash, created_at, "
                           "updated_at, last_login_at FROM auth_users WHERE id = ? LIMIT 1",
                           {kOwnerID});
  if (!row) return row.error();
  if (!*row) return ErrRecordNotFound();
  const Row& r = **row;
  return AuthUserRow{r.Text(0), r.Text(1), r.Text(2),   r.Text(3),
                     r.Time(4), r.Time(5), r.OptTime(6)};
}

base::Result<void> AuthRepository::CreateOwner(const base::Context& ctx, AuthUserRow& row) {
  FillZero(row.CreatedAt);
  FillZero(row.UpdatedAt);
  auto r = db_->Exec(ctx,
                     "INSERT INTO auth_users (id, username, display_name, password_hash, "
                     "created_at, updated_at, last_login_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     {row.ID, row.Username, row.DisplayName, row.PasswordHash, row.CreatedAt,
                      row.UpdatedAt, row.LastLoginAt});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::UpdateOwner(const base::Context& ctx, base::TimePoint now,
                                               std::map<std::string, Arg>& columns) {
  // Column names come from the caller: only the table's own columns may stand in the statement.
  static const std::set<std::string> kColumns = {"username",   "display_name", "password_hash",
                                                 "created_at", "updated_at",   "last_login_at"};
  columns.insert_or_assign("updated_at", Arg(now));
  std::string sql = "UPDATE auth_users SET ";
  Args args;
  bool first = true;
  for (const auto& [name, value] : columns) {
    if (!kColumns.contains(name)) {
      return base::Errorf("database: auth_users has no updatable column {}", base::Quote(name));
    }
    sql += (first ? "" : ", ") + name + " = ?";
    first = false;
    args.push_back(value);
  }
  sql += " WHERE id = ?";
  args.emplace_back(kOwnerID);
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::CreateSession(const base::Context& ctx, AuthSessionRow& row) {
  FillZero(row.CreatedAt);
  auto r =
      db_->Exec(ctx,
                std::string("INSERT INTO auth_sessions (") + kSessionColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {row.ID, row.UserID, BlobRef{row.TokenHash}, BlobRef{row.CSRFHash}, row.UserAgent,
                 row.IP, row.CreatedAt, row.LastSeenAt, row.ExpiresAt, row.RevokedAt});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<AuthSessionRow> AuthRepository::SessionByTokenHash(const base::Context& ctx,
                                                                std::string_view token_hash) {
  auto row = db_->QueryRow(
      ctx,
      std::string("SELECT ") + kSessionColumns + " FROM auth_sessions WHERE token_hash = ? LIMIT 1",
      {BlobRef{token_hash}});
  if (!row) return row.error();
  if (!*row) return ErrRecordNotFound();
  return SessionFromRow(**row);
}

base::Result<void> AuthRepository::TouchSession(const base::Context& ctx, std::string_view id,
                                                base::TimePoint now) {
  auto r = db_->Exec(
      ctx, "UPDATE auth_sessions SET last_seen_at = ? WHERE id = ? AND revoked_at IS NULL",
      {now, id});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::RevokeSession(const base::Context& ctx, std::string_view id,
                                                 base::TimePoint now) {
  auto r =
      db_->Exec(ctx, "UPDATE auth_sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                {now, id});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::RevokeOtherSessions(const base::Context& ctx,
                                                       std::string_view keep_id,
                                                       base::TimePoint now) {
  auto r = db_->Exec(ctx,
                     "UPDATE auth_sessions SET revoked_at = ? WHERE user_id = ? AND id <> ? AND "
                     "revoked_at IS NULL",
                     {now, kOwnerID, keep_id});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::RevokeAllSessions(const base::Context& ctx,
                                                     base::TimePoint now) {
  auto r = db_->Exec(
      ctx, "UPDATE auth_sessions SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL",
      {now, kOwnerID});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<std::vector<AuthSessionRow>> AuthRepository::ListSessions(const base::Context& ctx,
                                                                       base::TimePoint now) {
  auto rows = db_->QueryAll(ctx,
                            std::string("SELECT ") + kSessionColumns +
                                " FROM auth_sessions WHERE user_id = ? AND revoked_at IS NULL AND "
                                "expires_at > ? ORDER BY created_at DESC",
                            {kOwnerID, now});
  if (!rows) return rows.error();
  std::vector<AuthSessionRow> out;
  for (const Row& r : *rows) out.push_back(SessionFromRow(r));
  return out;
}

base::Result<void> AuthRepository::PruneSessions(const base::Context& ctx, base::TimePoint cutoff) {
  auto r = db_->Exec(ctx,
                     "DELETE FROM auth_sessions WHERE (expires_at < ?) OR (revoked_at IS NOT NULL "
                     "AND revoked_at < ?)",
                     {cutoff, cutoff});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::ReplaceRecoveryCodes(const base::Context& ctx,
                                                        std::vector<AuthRecoveryCodeRow>& codes) {
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto d = tx.Exec(ctx, "DELETE FROM auth_recovery_codes WHERE user_id = ?", {kOwnerID});
    if (!d) return d.error();
    for (AuthRecoveryCodeRow& c : codes) {
      FillZero(c.CreatedAt);
      auto r = tx.Exec(ctx,
                       "INSERT INTO auth_recovery_codes (id, user_id, code_hash, used_at, "
                       "created_at) VALUES (?, ?, ?, ?, ?)",
                       {c.ID, c.UserID, BlobRef{c.CodeHash}, c.UsedAt, c.CreatedAt});
      if (!r) return r.error();
    }
    return base::Ok();
  });
}

base::Result<int64_t> AuthRepository::CountUnusedRecoveryCodes(const base::Context& ctx) {
  auto row = db_->QueryRow(ctx,
                           "SELECT count(*) FROM auth_recovery_codes WHERE user_id = ? AND used_at "
                           "IS NULL",
                           {kOwnerID});
  if (!row) return row.error();
  return *row ? (**row).Int(0) : 0;
}

base::Result<bool> AuthRepository::ConsumeRecoveryCode(const base::Context& ctx,
                                                       std::string_view code_hash,
                                                       base::TimePoint now) {
  auto r = db_->Exec(ctx,
                     "UPDATE auth_recovery_codes SET used_at = ? WHERE user_id = ? AND code_hash = "
                     "? AND used_at IS NULL",
                     {now, kOwnerID, BlobRef{code_hash}});
  if (!r) return r.error();
  return r->rows_affected == 1;
}

base::Result<MetaValue> AuthRepository::Meta(const base::Context& ctx, std::string_view key) {
  auto row = db_->QueryRow(ctx, "SELECT value FROM auth_meta WHERE key = ? LIMIT 1", {key});
  if (!row) return row.error();
  if (!*row) return MetaValue{};
  return MetaValue{(**row).Text(0), true};
}

base::Result<void> AuthRepository::SetMeta(const base::Context& ctx, std::string_view key,
                                           std::string_view value) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO auth_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE "
                     "SET value = excluded.value",
                     {key, value});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::DeleteMeta(const base::Context& ctx, std::string_view key) {
  auto r = db_->Exec(ctx, "DELETE FROM auth_meta WHERE key = ?", {key});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> AuthRepository::DeleteAll(const base::Context& ctx) {
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    for (const char* sql : {"DELETE FROM auth_sessions", "DELETE FROM auth_recovery_codes",
                            "DELETE FROM auth_users", "DELETE FROM auth_meta"}) {
      if (auto r = tx.Exec(ctx, sql); !r) return r.error();
    }
    return base::Ok();
  });
}

}  // namespace oru::store::database
