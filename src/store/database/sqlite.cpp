/*
 * Wraps SQLite connections, statements and result rows for the store. A statement goes through
 * Prepare, Bind and Run while a Lease holds it, and the end of the lease resets it and either
 * returns it to the connection's cache or finalizes it. Rows are copied out of SQLite before a
 * callback sees them, and Row converts a cell to the type that is asked for. The helpers on Handle
 * and the schema checks are built on Query, and SQLite failures carry their result code as a
 * payload.
 */
#include "store/database/sqlite.h"
#include "store/database/wal_vfs.h"

#include <sqlite3.h>

#include <cstdlib>

#include "base/gofmt.h"

namespace oru::store::database {

namespace {

// Bounds the per-connection statement cache; statements with long IN lists vary in text.
constexpr size_t kMaxCachedStatements = 128;

base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrCanceled());
}

}  // namespace

// Writes a time with a space after the date and a numeric offset, so a time of day "T10:00:00.5Z"
// ends up as " 10:00:00.5+00:00". Offsets other than Z stay as they are.
std::string FormatTime(base::TimePoint t) {
  std::string s = base::FormatRFC3339Nano(t);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

// Reads what FormatTime writes, and also text with a T or without a zone. Text under 19
// characters, the length of a date and a time to the second, gives the zero time, as does text
// that does not parse.
base::TimePoint ParseTime(std::string_view text) {
  if (text.size() < 19) return base::ZeroTime();
  std::string s(text);
  if (s[10] == ' ') s[10] = 'T';
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  // Nothing follows the seconds or their fraction, so the time is taken as UTC.
  if (i == s.size()) s += "Z";
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::ZeroTime();
}

// Three gives "(?, ?, ?)". Zero gives "()", which SQLite accepts after IN as an empty list.
std::string Placeholders(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  out += ")";
  return out;
}

// Converts instead of failing: 2.9 gives 2, the text "12ab" gives 12, and NULL or text without a
// leading number gives 0. A column index out of range throws from at().
int64_t Row::Int(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Arg::Kind::kInt: return c.i;
    case Arg::Kind::kReal: return static_cast<int64_t>(c.d);
    case Arg::Kind::kText:
    case Arg::Kind::kBlob: return std::strtoll(c.bytes.c_str(), nullptr, 10);
    case Arg::Kind::kNull: break;
  }
  return 0;
}

double Row::Real(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Arg::Kind::kInt: return static_cast<double>(c.i);
    case Arg::Kind::kReal: return c.d;
    case Arg::Kind::kText:
    case Arg::Kind::kBlob: return std::strtod(c.bytes.c_str(), nullptr);
    case Arg::Kind::kNull: break;
  }
  return 0;
}

std::string Row::Text(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Arg::Kind::kInt: return std::to_string(c.i);
    case Arg::Kind::kReal: return base::FormatFloat(c.d);
    case Arg::Kind::kText:
    case Arg::Kind::kBlob: return c.bytes;
    case Arg::Kind::kNull: break;
  }
  return "";
}

base::TimePoint Row::Time(size_t i) const {
  const Cell& c = cells_.at(i);
  if (c.kind == Arg::Kind::kNull) return base::ZeroTime();
  // Stored times are text: parsed where they lie.
  if (c.kind == Arg::Kind::kText || c.kind == Arg::Kind::kBlob) return ParseTime(c.bytes);
  // A number is read through its text form, so an integer such as 7 is too short for a time and
  // gives the zero time.
  return ParseTime(Text(i));
}

// Keeps NULL apart from unreadable text, which still comes back as a present zero time.
std::optional<base::TimePoint> Row::OptTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Time(i);
}

// Runs the function directly on this handle and opens no transaction for it.
base::Result<void> Handle::Scan(const base::Context&, const TxFunc& fn) { return fn(*this); }

base::Result<std::vector<Row>> Handle::QueryAll(const base::Context& ctx, std::string_view sql,
                                                ArgList args) {
  std::vector<Row> rows;
  auto r = Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
    rows.push_back(row);
    return base::Ok();
  });
  if (!r) return r.error();
  return rows;
}

// Later rows are stepped through and dropped, so a query that can match many needs its own LIMIT
// to stay cheap. No match is a success with an empty optional, not an error.
base::Result<std::optional<Row>> Handle::QueryRow(const base::Context& ctx, std::string_view sql,
                                                  ArgList args) {
  std::optional<Row> first;
  auto r = Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
    if (!first) first = row;
    return base::Ok();
  });
  if (!r) return r.error();
  return first;
}

base::Result<bool> ObjectExists(Handle& h, const base::Context& ctx, std::string_view type,
                                std::string_view name) {
  auto row = h.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                        {type, name});
  if (!row) return row.error();
  return *row && (*row)->Int(0) > 0;
}

base::Result<bool> HasColumn(Handle& h, const base::Context& ctx, std::string_view table,
                             std::string_view column) {
  auto row =
      h.QueryRow(ctx, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
  if (!row) return row.error();
  return *row && (*row)->Int(0) > 0;
}

// Must run before another call on the connection, which could replace the stored message and code.
// Without a connection, both come from rc alone.
base::Error SqliteErrorFrom(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  return base::Error::New(msg ? msg : sqlite3_errstr(rc)).WithPayload(SqliteError{code});
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, WalCombiningVfs());
  if (rc != SQLITE_OK) {
    base::Error err = SqliteErrorFrom(db, rc);
    // SQLite usually hands back a connection even when opening fails, and it has to be closed once
    // the error has been read.
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() { (void)Close(); }

Conn::Lease::~Lease() {
  if (stmt_ == nullptr) return;
  // The reset comes first because a statement stopped midway, for example by a failing row
  // callback, keeps its implicit transaction open until then.
  sqlite3_reset(stmt_);
  // Every statement ends here; one that ended a transaction without committing it leaves
  // frames that must never be written.
  if (sqlite3* db = sqlite3_db_handle(stmt_); sqlite3_get_autocommit(db)) {
    DropUncommittedFrames(db);
  }
  // Text and blobs are bound without a copy, so a cached statement must not keep pointers to
  // arguments that are about to go away.
  sqlite3_clear_bindings(stmt_);
  if (cached_) {
    cached_->busy = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Conn::ClearCache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    // A lease still points at this entry and its statement.
    if (it->second.busy) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

base::Result<void> Conn::Close() {
  if (!db_) return base::Ok();
  ClearCache();
  int rc = sqlite3_close(db_);
  // Closing fails while a statement is still unfinalized. The second form of close then lets
  // SQLite free the connection after the last statement goes. The pointer is cleared either way,
  // so a repeated Close succeeds and Prepare refuses to run.
  if (rc != SQLITE_OK) {
    base::Error err = SqliteErrorFrom(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

base::Error Conn::LastError(int rc) const { return SqliteErrorFrom(db_, rc); }

base::Result<Conn::Lease> Conn::Prepare(std::string_view sql) {
  if (!db_) return base::Error::New("sql: database is closed");
  auto it = cache_.find(sql);
  // A busy entry means the same SQL is already running, such as a query repeated inside its own
  // row callback. Sharing the statement would reset the outer loop, so the inner call gets one of
  // its own.
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Lease(it->second.stmt, &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return LastError(rc);
  if (stmt == nullptr) return base::Error::New("sql: empty statement");
  if (tail != nullptr && *tail != '\0') {
    std::string_view rest(tail);
    // A trailing semicolon or blank space is fine, but "SELECT 1; SELECT 2" is refused, since
    // SQLite would have prepared just the first.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      return base::Error::New("sql: more than one statement in one call");
    }
  }
  // The text is already in the cache and in use, so this statement stays outside it and is
  // finalized with its lease.
  if (it != cache_.end()) return Lease(stmt, nullptr);
  if (cache_.size() >= kMaxCachedStatements) ClearCache();
  auto [pos, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true});
  (void)inserted;
  return Lease(stmt, &pos->second);
}

namespace {

// The count must match exactly, because SQLite would treat a parameter left unbound as NULL
// without any error. The arguments must outlive the run, as SQLITE_STATIC makes SQLite read them
// in place.
base::Result<void> Bind(sqlite3* db, sqlite3_stmt* stmt, ArgList args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return base::Errorf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull: rc = sqlite3_bind_null(stmt, idx); break;
      case Arg::Kind::kInt: rc = sqlite3_bind_int64(stmt, idx, a.Int()); break;
      case Arg::Kind::kReal: rc = sqlite3_bind_double(stmt, idx, a.Real()); break;
      case Arg::Kind::kText: {
        auto b = a.Bytes();
        rc = sqlite3_bind_text64(stmt, idx, b.data(), b.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob: {
        auto b = a.Bytes();
        // A zero-length blob would otherwise bind as NULL when data() is null.
        rc = sqlite3_bind_blob64(stmt, idx, b.empty() ? "" : b.data(), b.size(), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) return SqliteErrorFrom(db, rc);
  }
  return base::Ok();
}

// Copies each value, since SQLite's text and blob pointers are good only until the next step or
// reset. A NULL column leaves its cell as constructed.
Row ReadRow(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  std::vector<Cell> cells(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Cell& c = cells[static_cast<size_t>(i)];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        c.kind = Arg::Kind::kInt;
        c.i = sqlite3_column_int64(stmt, i);
        break;
      case SQLITE_FLOAT:
        c.kind = Arg::Kind::kReal;
        c.d = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT: {
        c.kind = Arg::Kind::kText;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        c.bytes.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        c.kind = Arg::Kind::kBlob;
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        c.bytes.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      default: break;
    }
  }
  return Row(std::move(cells));
}

}  // namespace

base::Result<void> Conn::Run(const base::Context& ctx, sqlite3_stmt* stmt, const RowFunc* each) {
  // An interrupt sent before the first step would stop nothing, so an earlier cancel is caught
  // here.
  if (ctx.Done()) return ContextError(ctx);
  sqlite3* db = db_;
  // The registration lasts as long as this call, so a cancel can stop a long step from another
  // thread.
  base::CancelRegistration reg = ctx.OnCancel([db] { sqlite3_interrupt(db); });
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_ROW) {
      if (each && *each) {
        auto r = (*each)(ReadRow(stmt));
        if (!r) return r.error();
      }
      continue;
    }
    // Extended result codes are on, so the low byte is compared to get the primary code. An
    // interrupt without a cancelled context is reported as an ordinary SQLite error.
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ContextError(ctx);
    return LastError(rc);
  }
  return base::Ok();
}

// Any rows the statement returns are dropped. SQLite keeps the change count and row id of the last
// statement that set them, so after something like CREATE TABLE they still describe an earlier
// one.
base::Result<ExecResult> Conn::Exec(const base::Context& ctx, std::string_view sql, ArgList args) {
  auto lease = Prepare(sql);
  if (!lease) return lease.error();
  sqlite3_stmt* stmt = lease->get();
  if (auto b = Bind(db_, stmt, args); !b) return b.error();
  if (auto r = Run(ctx, stmt, nullptr); !r) return r.error();
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

// The callback runs while the statement is leased, and an error it returns ends the query and
// becomes the result.
base::Result<void> Conn::Query(const base::Context& ctx, std::string_view sql, ArgList args,
                               const RowFunc& each) {
  auto lease = Prepare(sql);
  if (!lease) return lease.error();
  sqlite3_stmt* stmt = lease->get();
  if (auto b = Bind(db_, stmt, args); !b) return b.error();
  return Run(ctx, stmt, &each);
}

}  // namespace oru::store::database
