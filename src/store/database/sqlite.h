// A thin layer over the SQLite C API: bound arguments, rows, connections with a statement
// cache, and the Handle interface through which repositories run statements on a pooled
// connection or inside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/typed_string.h"

struct sqlite3;
struct sqlite3_stmt;

namespace oru::store::database {

// Bytes bound or read as a BLOB rather than TEXT.
struct BlobRef {
  std::string_view bytes;
};

// Payload of every error that SQLite itself reported: its (extended) result code.
struct SqliteError {
  int code = 0;
};

// The database's text form of a time stamp: UTC, "2024-05-01 12:30:05.25+00:00", fraction
// without trailing zeros. Text comparison of these values is chronological.
std::string FormatTime(base::TimePoint t);
// Reads the text form back (also accepts "T" between date and time, "Z", other offsets and a
// missing zone, taken as UTC). Unreadable text is the zero time.
base::TimePoint ParseTime(std::string_view text);

// One argument of a statement. Text and blobs given by reference are not copied: the argument
// must not outlive what it refers to.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Arg(std::nullptr_t) {}                                                               // NOLINT
  Arg(int v) : kind_(Kind::kInt), i_(v) {}                                             // NOLINT
  Arg(long v) : kind_(Kind::kInt), i_(v) {}                                            // NOLINT
  Arg(long long v) : kind_(Kind::kInt), i_(v) {}                                       // NOLINT
  Arg(unsigned v) : kind_(Kind::kInt), i_(v) {}                                        // NOLINT
  Arg(unsigned long v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}             // NOLINT
  Arg(unsigned long long v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}        // NOLINT
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}                                    // NOLINT
  Arg(double v) : kind_(Kind::kReal), d_(v) {}                                         // NOLINT
  Arg(const char* v) : kind_(Kind::kText), view_(v) {}                                 // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), view_(v) {}                            // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), view_(v) {}                          // NOLINT
  Arg(std::string&& v) : kind_(Kind::kText), owned_(std::move(v)), is_owned_(true) {}  // NOLINT
  Arg(BlobRef v) : kind_(Kind::kBlob), view_(v.bytes) {}                               // NOLINT
  Arg(base::TimePoint t) : Arg(FormatTime(t)) {}                                       // NOLINT
  Arg(const std::optional<base::TimePoint>& t) {                                       // NOLINT
    if (t) *this = Arg(FormatTime(*t));
  }
  template <typename Tag>
  Arg(const foundation::standard::TypedString<Tag>& v)  // NOLINT
      : kind_(Kind::kText), view_(v.String()) {}
  template <typename Tag>
  Arg(foundation::standard::TypedLiteral<Tag> v)  // NOLINT
      : kind_(Kind::kText), view_(v.String()) {}

  Arg(const Arg& other) { *this = other; }
  Arg& operator=(const Arg& other) {
    kind_ = other.kind_;
    i_ = other.i_;
    d_ = other.d_;
    owned_ = other.owned_;
    is_owned_ = other.is_owned_;
    view_ = other.view_;
    return *this;
  }
  Arg(Arg&& other) noexcept { *this = std::move(other); }
  Arg& operator=(Arg&& other) noexcept {
    kind_ = other.kind_;
    i_ = other.i_;
    d_ = other.d_;
    owned_ = std::move(other.owned_);
    is_owned_ = other.is_owned_;
    view_ = other.view_;
    return *this;
  }

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Real() const { return d_; }
  std::string_view Bytes() const { return is_owned_ ? std::string_view(owned_) : view_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string owned_;
  bool is_owned_ = false;
  std::string_view view_;
};

using Args = std::vector<Arg>;

// The arguments of one statement as a call gives them: a braced list, which needs no
// allocation, or Args built up before. It refers to them, so it serves only as a parameter.
class ArgList {
 public:
  ArgList() = default;
  // A braced list's array lives until the end of the call's full expression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  ArgList(std::initializer_list<Arg> args) : data_(args.begin()), size_(args.size()) {}  // NOLINT
#pragma GCC diagnostic pop
  ArgList(const Args& args) : data_(args.data()), size_(args.size()) {}  // NOLINT

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Arg& operator[](size_t i) const { return data_[i]; }
  const Arg* begin() const { return data_; }
  const Arg* end() const { return data_ + size_; }

 private:
  const Arg* data_ = nullptr;
  size_t size_ = 0;
};

// "(?, ?, ?)" for n values (n >= 1).
std::string Placeholders(size_t n);

// One column value of a result row.
struct Cell {
  Arg::Kind kind = Arg::Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string bytes;  // text or blob
};

class Row {
 public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  size_t Size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return cells_.at(i).kind == Arg::Kind::kNull; }
  // Conversions follow SQLite's: text read as a number parses its leading digits, NULL is zero
  // or empty.
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const { return static_cast<uint64_t>(Int(i)); }
  double Real(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  // Text or blob bytes; a number in its decimal form; NULL is empty.
  std::string Text(size_t i) const;
  base::TimePoint Time(size_t i) const;
  std::optional<base::TimePoint> OptTime(size_t i) const;

 private:
  std::vector<Cell> cells_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

using RowFunc = std::function<base::Result<void>(const Row&)>;

// Runs statements: on a connection of the pool, on one held connection, or inside a
// transaction. Every statement runs under the given context: when it ends, the running
// statement is interrupted and the context's error returned.
class Handle {
 public:
  using TxFunc = std::function<base::Result<void>(Handle&)>;

  virtual ~Handle() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        ArgList args = {}) = 0;
  // Calls each for every row; an error of each stops the query and is returned unchanged.
  virtual base::Result<void> Query(const base::Context& ctx, std::string_view sql, ArgList args,
                                   const RowFunc& each) = 0;
  // Runs fn in a transaction (a savepoint when this handle is already one): committed when fn
  // succeeds, rolled back when it fails.
  virtual base::Result<void> Transaction(const base::Context& ctx, const TxFunc& fn) = 0;
  // Runs fn with a handle suited to reading much of the file at once: the pages it reads do not
  // stay in the process's memory afterwards. Here, fn(*this).
  virtual base::Result<void> Scan(const base::Context& ctx, const TxFunc& fn);
  // Runs job off the caller's path where the handle has a thread for it (a Database), else at
  // once: for work that may wait, such as search rows.
  using Job = std::function<void(Handle&)>;
  virtual void RunSoon(const Job& job) { job(*this); }

  base::Result<std::vector<Row>> QueryAll(const base::Context& ctx, std::string_view sql,
                                          ArgList args = {});
  // The first row, or nothing.
  base::Result<std::optional<Row>> QueryRow(const base::Context& ctx, std::string_view sql,
                                            ArgList args = {});
};

// Whether the table, view or index of that name exists.
base::Result<bool> ObjectExists(Handle& h, const base::Context& ctx, std::string_view type,
                                std::string_view name);
base::Result<bool> HasColumn(Handle& h, const base::Context& ctx, std::string_view table,
                             std::string_view column);

// One open SQLite connection, used by one thread at a time. Prepared statements are kept per
// SQL text.
class Conn {
 public:
  // flags as sqlite3_open_v2 takes them.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& filename, int flags);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, ArgList args);
  base::Result<void> Query(const base::Context& ctx, std::string_view sql, ArgList args,
                           const RowFunc& each);
  // Closes the connection; the error of sqlite3_close.
  base::Result<void> Close();
  sqlite3* Raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;  // stepping right now (a row callback may run other statements)
  };
  // A statement lent for one call: reset on return, back to the cache or finalized.
  class Lease {
   public:
    Lease(sqlite3_stmt* stmt, Cached* cached) : stmt_(stmt), cached_(cached) {}
    Lease(Lease&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3_stmt* get() const { return stmt_; }

   private:
    sqlite3_stmt* stmt_;
    Cached* cached_;
  };
  // Looked up by the caller's text, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  base::Result<Lease> Prepare(std::string_view sql);
  base::Error LastError(int rc) const;
  // Steps stmt to its end; each (when given) sees every row.
  base::Result<void> Run(const base::Context& ctx, sqlite3_stmt* stmt, const RowFunc* each);
  // Finalizes every cached statement not in use.
  void ClearCache();

  sqlite3* db_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// The error SQLite reports for rc on db, with its code as payload.
base::Error SqliteErrorFrom(sqlite3* db, int rc);

}  // namespace oru::store::database
