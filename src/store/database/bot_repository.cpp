#include "store/database/bot_repository.h"

#include <chrono>

#include "store/database/database.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database {

namespace {

constexpr const char* kBindingColumns =
    "id, platform, account_id, conversation_id, thread_key, session_id, workspace_id, "
    "owner_user_id, title, settings_json, last_seq, last_message_at, created_at, updated_at";
constexpr const char* kIdentityColumns =
    "id, platform, account_id, user_id, role, display_name, oru_user_id, paired_at";
constexpr const char* kDeliveryColumns =
    "id, binding_id, session_id, seq, turn_id, kind, payload_json, status, attempts, "
    "next_attempt_at, locked_until, last_error, created_at, updated_at";
constexpr const char* kAuditColumns =
    "id, platform, account_id, actor_id, action, session_id, command_id, approval_id, detail, "
    "created_at";
constexpr const char* kPairingColumns =
    "id, code_hash, platform, account_id, oru_user_id, role, expires_at, used_at, created_at";

constexpr base::Duration kSeenTTL = std::chrono::hours(24 * 7);
constexpr base::Duration kLease = std::chrono::seconds(60);
constexpr int64_t kMaxDeliveryAttempts = 6;

Binding BindingFromRow(const Row& r) {
  Binding b;
  b.ID = r.Uint(0);
  b.Platform = r.Text(1);
  b.AccountID = r.Text(2);
  b.ConversationID = r.Text(3);
  b.ThreadKey = r.Text(4);
  b.SessionID = r.Text(5);
  b.WorkspaceID = r.Int(6);
  b.OwnerUserID = r.Text(7);
  b.Title = r.Text(8);
  b.SettingsJSON = r.Text(9);
  b.LastSeq = r.Uint(10);
  b.LastMessageAt = r.Time(11);
  b.CreatedAt = r.Time(12);
  b.UpdatedAt = r.Time(13);
  return b;
}

Identity IdentityFromRow(const Row& r) {
  Identity i;
  i.ID = r.Uint(0);
  i.Platform = r.Text(1);
  i.AccountID = r.Text(2);
  i.UserID = r.Text(3);
  i.Role = r.Text(4);
  i.DisplayName = r.Text(5);
  i.OruUserID = r.Text(6);
  i.PairedAt = r.Time(7);
  return i;
}

Delivery DeliveryFromRow(const Row& r) {
  Delivery d;
  d.ID = r.Uint(0);
  d.BindingID = r.Uint(1);
  d.SessionID = r.Text(2);
  d.Seq = r.Uint(3);
  d.TurnID = r.Text(4);
  d.Kind = r.Text(5);
  d.PayloadJSON = r.Text(6);
  d.Status = r.Text(7);
  d.Attempts = r.Int(8);
  d.NextAttemptAt = r.Time(9);
  d.LockedUntil = r.Time(10);
  d.LastError = r.Text(11);
  d.CreatedAt = r.Time(12);
  d.UpdatedAt = r.Time(13);
  return d;
}

AuditEntry AuditFromRow(const Row& r) {
  AuditEntry a;
  a.ID = r.Uint(0);
  a.Platform = r.Text(1);
  a.AccountID = r.Text(2);
  a.ActorID = r.Text(3);
  a.Action = r.Text(4);
  a.SessionID = r.Text(5);
  a.CommandID = r.Text(6);
  a.ApprovalID = r.Text(7);
  a.Detail = r.Text(8);
  a.CreatedAt = r.Time(9);
  return a;
}

PairingCode PairingFromRow(const Row& r) {
  PairingCode p;
  p.ID = r.Uint(0);
  p.CodeHash = r.Text(1);
  p.Platform = r.Text(2);
  p.AccountID = r.Text(3);
  p.OruUserID = r.Text(4);
  p.Role = r.Text(5);
  p.ExpiresAt = r.Time(6);
  p.UsedAt = r.Time(7);
  p.CreatedAt = r.Time(8);
  return p;
}

template <typename T, typename F>
base::Result<std::optional<T>> One(Handle& db, const base::Context& ctx, const std::string& sql,
                                   ArgList args, F convert) {
  auto row = db.QueryRow(ctx, sql, args);
  if (!row) return row.error();
  if (!*row) return std::optional<T>();
  return std::optional<T>(convert(**row));
}

}  // namespace

const base::Error& ErrPairingCodeUsed() {
  static const base::Error err = base::Error::Sentinel("database: pairing code already used");
  return err;
}

namespace internal {

const std::vector<TableSpec>& botTables() {
  static const std::vector<TableSpec> tables = {
      {"bot_bindings",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"platform", "text NOT NULL"},
        {"account_id", "text NOT NULL"},
        {"conversation_id", "text NOT NULL"},
        {"thread_key", "text NOT NULL DEFAULT 'main'"},
        {"session_id", "text NOT NULL"},
        {"workspace_id", "integer NOT NULL DEFAULT 0"},
        {"owner_user_id", "text"},
        {"title", "text"},
        {"settings_json", "text"},
        {"last_seq", "integer NOT NULL DEFAULT 0"},
        {"last_message_at", "datetime"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"}},
       {},
       {{"uniq_bot_binding", {"platform", "account_id", "conversation_id", "thread_key"}, true},
        {"idx_bot_bindings_session_id", {"session_id"}},
        {"idx_bot_bindings_workspace_id", {"workspace_id"}}}},
      {"bot_identities",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"platform", "text NOT NULL"},
        {"account_id", "text NOT NULL"},
        {"user_id", "text NOT NULL"},
        {"role", "text NOT NULL DEFAULT 'member'"},
        {"display_name", "text"},
        {"oru_user_id", "text"},
        {"paired_at", "datetime"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"}},
       {},
       {{"uniq_bot_identity", {"platform", "account_id", "user_id"}, true}}},
      {"bot_seen_messages",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"platform", "text NOT NULL"},
        {"account_id", "text NOT NULL"},
        {"message_id", "text NOT NULL"},
        {"seen_at", "datetime"},
        {"expires_at", "datetime"}},
       {},
       {{"uniq_bot_seen", {"platform", "account_id", "message_id"}, true},
        {"idx_bot_seen_messages_seen_at", {"seen_at"}},
        {"idx_bot_seen_messages_expires_at", {"expires_at"}}}},
      {"bot_deliveries",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"binding_id", "integer NOT NULL"},
        {"session_id", "text"},
        {"seq", "integer NOT NULL DEFAULT 0"},
        {"turn_id", "text"},
        {"kind", "text NOT NULL"},
        {"payload_json", "text NOT NULL"},
        {"status", "text NOT NULL DEFAULT 'pending'"},
        {"attempts", "integer NOT NULL DEFAULT 0"},
        {"next_attempt_at", "datetime"},
        {"locked_until", "datetime"},
        {"last_error", "text"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"}},
       {},
       {{"idx_bot_deliveries_binding_id", {"binding_id"}},
        {"idx_bot_deliveries_session_id", {"session_id"}},
        {"idx_bot_deliveries_status", {"status"}},
        {"idx_bot_deliveries_next_attempt_at", {"next_attempt_at"}},
        {"idx_bot_deliveries_locked_until", {"locked_until"}}}},
      {"bot_audit",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"platform", "text"},
        {"account_id", "text"},
        {"actor_id", "text"},
        {"action", "text"},
        {"session_id", "text"},
        {"command_id", "text"},
        {"approval_id", "text"},
        {"detail", "text"},
        {"created_at", "datetime"}},
       {},
       {{"idx_bot_audit_platform", {"platform"}},
        {"idx_bot_audit_account_id", {"account_id"}},
        {"idx_bot_audit_action", {"action"}},
        {"idx_bot_audit_session_id", {"session_id"}},
        {"idx_bot_audit_created_at", {"created_at"}}}},
      {"bot_pairing_codes",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"code_hash", "text NOT NULL"},
        {"platform", "text NOT NULL"},
        {"account_id", "text NOT NULL"},
        {"oru_user_id", "text"},
        {"role", "text"},
        {"expires_at", "datetime"},
        {"used_at", "datetime"},
        {"created_at", "datetime"}},
       {},
       {{"idx_bot_pairing_codes_code_hash", {"code_hash"}, true},
        {"idx_bot_pairing_codes_platform", {"platform"}},
        {"idx_bot_pairing_codes_account_id", {"account_id"}},
        {"idx_bot_pairing_codes_expires_at", {"expires_at"}}}},
      {"bot_clawbot_accounts",
       {{"account_id", "text"},
        {"bot_id", "text"},
        {"user_id", "text"},
        {"base_url", "text"},
        {"saved_at", "datetime"}},
       {"account_id"},
       {{"idx_bot_clawbot_accounts_bot_id", {"bot_id"}},
        {"idx_bot_clawbot_accounts_user_id", {"user_id"}}}},
      {"bot_clawbot_contexts",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"account_id", "text NOT NULL"},
        {"user_id", "text NOT NULL"},
        {"context_token", "text"},
        {"updated_at", "datetime"}},
       {},
       {{"uniq_bot_clawbot_context", {"account_id", "user_id"}, true}}},
      {"bot_clawbot_cursors",
       {{"account_id", "text"}, {"cursor", "text"}, {"updated_at", "datetime"}},
       {"account_id"},
       {}},
  };
  return tables;
}

base::Result<void> migrateBot(Handle& tx) {
  for (const TableSpec& spec : botTables()) {
    if (auto r = EnsureTable(tx, base::Context::Background(), spec); !r) return r.error();
  }
  return base::Ok();
}

}  // namespace internal

base::Result<std::optional<Binding>> BotRepository::Binding(const base::Context& ctx,
                                                            std::string_view platform,
                                                            std::string_view account_id,
                                                            std::string_view conversation_id,
                                                            std::string_view thread_key) {
  auto r =
      One<database::Binding>(*db_, ctx,
                             std::string("SELECT ") + kBindingColumns +
                                 " FROM bot_bindings WHERE platform = ? AND account_id = ? "
                                 "AND conversation_id = ? AND thread_key = ? LIMIT 1",
                             {platform, account_id, conversation_id, thread_key}, BindingFromRow);
  if (!r) return base::Errorf("database: read bot binding: {}", r.error());
  return r;
}

base::Result<std::optional<Binding>> BotRepository::BindingByID(const base::Context& ctx,
                                                                uint64_t id) {
  auto r = One<database::Binding>(
      *db_, ctx,
      std::string("SELECT ") + kBindingColumns + " FROM bot_bindings WHERE id = ? LIMIT 1", {id},
      BindingFromRow);
  if (!r) return base::Errorf("database: read bot binding {}: {}", id, r.error());
  return r;
}

base::Result<std::vector<Binding>> BotRepository::ListBindings(const base::Context& ctx) {
  auto rows = db_->QueryAll(ctx, std::string("SELECT ") + kBindingColumns +
                                     " FROM bot_bindings ORDER BY last_message_at DESC, id DESC");
  if (!rows) return base::Errorf("database: list bot bindings: {}", rows.error());
  std::vector<database::Binding> out;
  for (const Row& r : *rows) out.push_back(BindingFromRow(r));
  return out;
}

base::Result<Binding> BotRepository::PutBinding(const base::Context& ctx, database::Binding b) {
  base::TimePoint now = nowUTC();
  if (base::IsZeroTime(b.CreatedAt)) b.CreatedAt = now;
  b.UpdatedAt = now;
  auto fail = [](const base::Error& e) {
    return base::Errorf("database: save bot binding: {}", e);
  };
  const std::string insert_columns =
      "platform, account_id, conversation_id, thread_key, session_id, workspace_id, owner_user_id, "
      "title, settings_json, last_seq, last_message_at, created_at, updated_at";
  std::string thread = b.ThreadKey.empty() ? "main" : b.ThreadKey;
  Args values{b.Platform,      b.AccountID,   b.ConversationID, thread,         b.SessionID,
              b.WorkspaceID,   b.OwnerUserID, b.Title,          b.SettingsJSON, b.LastSeq,
              b.LastMessageAt, b.CreatedAt,   b.UpdatedAt};
  uint64_t id = b.ID;
  if (id == 0) {
    auto r = db_->Exec(ctx,
                       "INSERT INTO bot_bindings (" + insert_columns +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       values);
    if (!r) return fail(r.error());
    id = static_cast<uint64_t>(r->last_insert_id);
  } else {
    auto r = db_->Exec(ctx,
                       "UPDATE bot_bindings SET platform = ?, account_id = ?, conversation_id = ?, "
                       "thread_key = ?, session_id = ?, workspace_id = ?, owner_user_id = ?, "
                       "title = ?, settings_json = ?, last_seq = ?, last_message_at = ?, "
                       "created_at = ?, updated_at = ? WHERE id = ?",
                       {b.Platform, b.AccountID, b.ConversationID, b.ThreadKey, b.SessionID,
                        b.WorkspaceID, b.OwnerUserID, b.Title, b.SettingsJSON, b.LastSeq,
                        b.LastMessageAt, b.CreatedAt, b.UpdatedAt, id});
    if (!r) return fail(r.error());
    if (r->rows_affected == 0) {
      Args with_id{id};
      for (auto& v : values) with_id.push_back(v);
      auto ins = db_->Exec(ctx,
                           "INSERT INTO bot_bindings (id, " + insert_columns +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           with_id);
      if (!ins) return fail(ins.error());
    }
  }
  auto stored = BindingByID(ctx, id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(ErrRecordNotFound());
  return **stored;
}

base::Result<void> BotRepository::DeleteBinding(const base::Context& ctx, uint64_t id) {
  auto r = db_->Exec(ctx, "DELETE FROM bot_bindings WHERE id = ?", {id});
  if (!r) return base::Errorf("database: delete bot binding {}: {}", id, r.error());
  return base::Ok();
}

base::Result<std::optional<Identity>> BotRepository::Identity(const base::Context& ctx,
                                                              std::string_view platform,
                                                              std::string_view account_id,
                                                              std::string_view user_id) {
  auto r = One<database::Identity>(*db_, ctx,
                                   std::string("SELECT ") + kIdentityColumns +
                                       " FROM bot_identities WHERE platform = ? AND account_id = "
                                       "? AND user_id = ? LIMIT 1",
                                   {platform, account_id, user_id}, IdentityFromRow);
  if (!r) return base::Errorf("database: read bot identity: {}", r.error());
  return r;
}

base::Result<Identity> BotRepository::UpsertIdentity(const base::Context& ctx,
                                                     database::Identity i) {
  if (i.Role.empty()) i.Role = "member";
  base::TimePoint now = nowUTC();
  std::string columns =
      "platform, account_id, user_id, role, display_name, oru_user_id, paired_at, created_at, "
      "updated_at";
  Args args{i.Platform,  i.AccountID, i.UserID, i.Role, i.DisplayName,
            i.OruUserID, i.PairedAt,  now,      now};
  std::string values = "?, ?, ?, ?, ?, ?, ?, ?, ?";
  if (i.ID != 0) {
    columns = "id, " + columns;
    values = "?, " + values;
    args.insert(args.begin(), Arg(i.ID));
  }
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_identities (" + columns + ") VALUES (" + values +
                         ") ON CONFLICT(platform, account_id, user_id) DO UPDATE SET role = "
                         "excluded.role, display_name = excluded.display_name, oru_user_id = "
                         "excluded.oru_user_id, paired_at = excluded.paired_at, updated_at = "
                         "excluded.updated_at",
                     args);
  if (!r) return base::Errorf("database: upsert bot identity: {}", r.error());
  auto stored = Identity(ctx, i.Platform, i.AccountID, i.UserID);
  if (!stored) return stored.error();
  if (!*stored) return base::Error::New("database: bot identity disappeared after upsert");
  return **stored;
}

base::Result<void> BotRepository::DeleteIdentity(const base::Context& ctx,
                                                 std::string_view platform,
                                                 std::string_view account_id,
                                                 std::string_view user_id) {
  auto r = db_->Exec(ctx,
                     "DELETE FROM bot_identities WHERE platform = ? AND account_id = ? AND "
                     "user_id = ?",
                     {platform, account_id, user_id});
  if (!r) return base::Errorf("database: delete bot identity: {}", r.error());
  return base::Ok();
}

base::Result<bool> BotRepository::MarkSeen(const base::Context& ctx, std::string_view platform,
                                           std::string_view account_id,
                                           std::string_view message_id) {
  base::TimePoint now = nowUTC();
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_seen_messages (platform, account_id, message_id, seen_at, "
                     "expires_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                     {platform, account_id, message_id, now, now + kSeenTTL});
  if (!r) return base::Errorf("database: mark bot message seen: {}", r.error());
  return r->rows_affected == 1;
}

base::Result<void> BotRepository::ForgetSeen(const base::Context& ctx, std::string_view platform,
                                             std::string_view account_id,
                                             std::string_view message_id) {
  auto r = db_->Exec(ctx,
                     "DELETE FROM bot_seen_messages WHERE platform = ? AND account_id = ? AND "
                     "message_id = ?",
                     {platform, account_id, message_id});
  if (!r) return base::Errorf("database: forget bot message: {}", r.error());
  return base::Ok();
}

base::Result<Delivery> BotRepository::EnqueueDelivery(const base::Context& ctx, const Delivery& d) {
  base::TimePoint now = nowUTC();
  auto fail = [](const base::Error& e) {
    return base::Errorf("database: enqueue bot delivery: {}", e);
  };
  auto r =
      db_->Exec(ctx,
                "INSERT INTO bot_deliveries (binding_id, session_id, seq, turn_id, kind, "
                "payload_json, status, attempts, next_attempt_at, locked_until, last_error, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?, '', ?, ?)",
                {d.BindingID, d.SessionID, d.Seq, d.TurnID, d.Kind, d.PayloadJSON, now,
                 base::ZeroTime(), now, now});
  if (!r) return fail(r.error());
  auto stored = One<Delivery>(
      *db_, ctx, std::string("SELECT ") + kDeliveryColumns + " FROM bot_deliveries WHERE id = ?",
      {r->last_insert_id}, DeliveryFromRow);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(ErrRecordNotFound());
  return **stored;
}

base::Result<std::vector<Delivery>> BotRepository::ClaimDeliveries(const base::Context& ctx,
                                                                   base::TimePoint now,
                                                                   int64_t limit) {
  if (limit < 1) limit = 20;
  std::vector<Delivery> claimed;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    claimed.clear();
    auto rows = tx.QueryAll(ctx,
                            std::string("SELECT ") + kDeliveryColumns +
                                " FROM bot_deliveries WHERE (status = ? OR status = ?) AND "
                                "next_attempt_at <= ? AND (locked_until IS NULL OR locked_until < "
                                "?) ORDER BY id ASC LIMIT ?",
                            {"pending", "sending", now, now, limit});
    if (!rows) return rows.error();
    for (const Row& row : *rows) {
      Delivery d = DeliveryFromRow(row);
      d.Status = "sending";
      d.LockedUntil = now + kLease;
      d.Attempts += 1;
      d.UpdatedAt = now;
      auto u = tx.Exec(ctx,
                       "UPDATE bot_deliveries SET status = ?, locked_until = ?, attempts = ?, "
                       "updated_at = ? WHERE id = ?",
                       {d.Status, d.LockedUntil, d.Attempts, d.UpdatedAt, d.ID});
      if (!u) return u.error();
      claimed.push_back(std::move(d));
    }
    return base::Ok();
  });
  if (!r) return base::Errorf("database: claim bot deliveries: {}", r.error());
  return claimed;
}

base::Result<void> BotRepository::FinishDelivery(const base::Context& ctx, uint64_t id,
                                                 std::string_view status,
                                                 std::string_view error_text) {
  base::TimePoint now = nowUTC();
  std::string final_status(status);
  std::optional<base::TimePoint> next_attempt;
  if (status == "failed") {
    auto row = db_->QueryRow(ctx, "SELECT attempts FROM bot_deliveries WHERE id = ?", {id});
    if (!row) return base::Errorf("database: read bot delivery {}: {}", id, row.error());
    if (!*row) return base::Errorf("database: read bot delivery {}: {}", id, ErrRecordNotFound());
    int64_t attempts = (**row).Int(0);
    if (attempts < kMaxDeliveryAttempts) {
      final_status = "pending";
      next_attempt = now + std::chrono::seconds(int64_t{1} << std::max<int64_t>(attempts, 0));
    }
  }
  std::string sql =
      "UPDATE bot_deliveries SET status = ?, last_error = ?, locked_until = ?, updated_at = ?";
  Args args{final_status, error_text, base::ZeroTime(), now};
  if (next_attempt) {
    sql += ", next_attempt_at = ?";
    args.emplace_back(*next_attempt);
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return base::Errorf("database: finish bot delivery {}: {}", id, r.error());
  return base::Ok();
}

base::Result<void> BotRepository::AppendAudit(const base::Context& ctx, const AuditEntry& a) {
  base::TimePoint created = base::IsZeroTime(a.CreatedAt) ? nowUTC() : a.CreatedAt;
  auto r =
      db_->Exec(ctx,
                "INSERT INTO bot_audit (platform, account_id, actor_id, action, session_id, "
                "command_id, approval_id, detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {a.Platform, a.AccountID, a.ActorID, a.Action, a.SessionID, a.CommandID,
                 a.ApprovalID, a.Detail, created});
  if (!r) return base::Errorf("database: append bot audit: {}", r.error());
  return base::Ok();
}

base::Result<std::vector<AuditEntry>> BotRepository::ListAudit(const base::Context& ctx,
                                                               int64_t limit) {
  if (limit < 1 || limit > 200) limit = 50;
  auto rows = db_->QueryAll(
      ctx, std::string("SELECT ") + kAuditColumns + " FROM bot_audit ORDER BY id DESC LIMIT ?",
      {limit});
  if (!rows) return base::Errorf("database: list bot audit: {}", rows.error());
  std::vector<AuditEntry> out;
  for (const Row& r : *rows) out.push_back(AuditFromRow(r));
  return out;
}

base::Result<PairingCode> BotRepository::SavePairingCode(const base::Context& ctx,
                                                         const PairingCode& code) {
  auto fail = [](const base::Error& e) {
    return base::Errorf("database: save bot pairing code: {}", e);
  };
  base::TimePoint created = base::IsZeroTime(code.CreatedAt) ? nowUTC() : code.CreatedAt;
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_pairing_codes (code_hash, platform, account_id, oru_user_id, "
                     "role, expires_at, used_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {code.CodeHash, code.Platform, code.AccountID, code.OruUserID, code.Role,
                      code.ExpiresAt, base::ZeroTime(), created});
  if (!r) return fail(r.error());
  auto stored = One<PairingCode>(
      *db_, ctx, std::string("SELECT ") + kPairingColumns + " FROM bot_pairing_codes WHERE id = ?",
      {r->last_insert_id}, PairingFromRow);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(ErrRecordNotFound());
  return **stored;
}

base::Result<std::optional<PairingCode>> BotRepository::PairingCodeByHash(
    const base::Context& ctx, std::string_view platform, std::string_view account_id,
    std::string_view code_hash) {
  auto r = One<PairingCode>(*db_, ctx,
                            std::string("SELECT ") + kPairingColumns +
                                " FROM bot_pairing_codes WHERE code_hash = ? AND platform = ? AND "
                                "(account_id = ? OR account_id = '') ORDER BY id LIMIT 1",
                            {code_hash, platform, account_id}, PairingFromRow);
  if (!r) return base::Errorf("database: read bot pairing code: {}", r.error());
  return r;
}

base::Result<void> BotRepository::UsePairingCode(const base::Context& ctx, uint64_t id,
                                                 base::TimePoint at) {
  // The test of "not used yet" and the stamp are one statement, so of two concurrent
  // redemptions only one changes the row.
  auto r = db_->Exec(ctx,
                     "UPDATE bot_pairing_codes SET used_at = ? WHERE id = ? AND (used_at IS NULL "
                     "OR used_at = ?)",
                     {at, id, base::ZeroTime()});
  if (!r) return base::Errorf("database: use bot pairing code: {}", r.error());
  if (r->rows_affected == 0) {
    return base::Errorf("database: use bot pairing code: {}", ErrPairingCodeUsed());
  }
  return base::Ok();
}

base::Result<std::optional<ClawBotAccount>> BotRepository::ClawBotAccount(
    const base::Context& ctx, std::string_view account_id) {
  auto r = One<database::ClawBotAccount>(
      *db_, ctx,
      "SELECT account_id, bot_id, user_id, base_url, saved_at FROM bot_clawbot_accounts WHERE "
      "account_id = ? LIMIT 1",
      {account_id}, [](const Row& row) {
        return database::ClawBotAccount{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                        row.Time(4)};
      });
  if (!r) return base::Errorf("database: read clawbot account: {}", r.error());
  return r;
}

base::Result<void> BotRepository::SaveClawBotAccount(const base::Context& ctx,
                                                     const database::ClawBotAccount& a) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_clawbot_accounts (account_id, bot_id, user_id, base_url, "
                     "saved_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET "
                     "bot_id = excluded.bot_id, user_id = excluded.user_id, base_url = "
                     "excluded.base_url, saved_at = excluded.saved_at",
                     {a.AccountID, a.BotID, a.UserID, a.BaseURL, a.SavedAt});
  if (!r) return base::Errorf("database: save clawbot account: {}", r.error());
  return base::Ok();
}

base::Result<void> BotRepository::DeleteClawBotAccount(const base::Context& ctx,
                                                       std::string_view account_id) {
  auto r = db_->Exec(ctx, "DELETE FROM bot_clawbot_accounts WHERE account_id = ?", {account_id});
  if (!r) return base::Errorf("database: delete clawbot account: {}", r.error());
  return base::Ok();
}

base::Result<std::string> BotRepository::ClawBotContextToken(const base::Context& ctx,
                                                             std::string_view account_id,
                                                             std::string_view user_id) {
  auto row = db_->QueryRow(ctx,
                           "SELECT context_token FROM bot_clawbot_contexts WHERE account_id = ? "
                           "AND user_id = ? LIMIT 1",
                           {account_id, user_id});
  if (!row) return base::Errorf("database: read clawbot context token: {}", row.error());
  return *row ? (**row).Text(0) : std::string();
}

base::Result<void> BotRepository::SaveClawBotContextToken(const base::Context& ctx,
                                                          std::string_view account_id,
                                                          std::string_view user_id,
                                                          std::string_view token) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_clawbot_contexts (account_id, user_id, context_token, "
                     "updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(account_id, user_id) DO UPDATE "
                     "SET context_token = excluded.context_token, updated_at = excluded.updated_at",
                     {account_id, user_id, token, nowUTC()});
  if (!r) return base::Errorf("database: save clawbot context token: {}", r.error());
  return base::Ok();
}

base::Result<std::string> BotRepository::ClawBotCursor(const base::Context& ctx,
                                                       std::string_view account_id) {
  auto row = db_->QueryRow(
      ctx, "SELECT cursor FROM bot_clawbot_cursors WHERE account_id = ? LIMIT 1", {account_id});
  if (!row) return base::Errorf("database: read clawbot cursor: {}", row.error());
  return *row ? (**row).Text(0) : std::string();
}

base::Result<void> BotRepository::SaveClawBotCursor(const base::Context& ctx,
                                                    std::string_view account_id,
                                                    std::string_view cursor) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO bot_clawbot_cursors (account_id, cursor, updated_at) VALUES (?, "
                     "?, ?) ON CONFLICT(account_id) DO UPDATE SET cursor = excluded.cursor, "
                     "updated_at = excluded.updated_at",
                     {account_id, cursor, nowUTC()});
  if (!r) return base::Errorf("database: save clawbot cursor: {}", r.error());
  return base::Ok();
}

}  // namespace oru::store::database
