/*
 * Keeps a database index of a git repository's source files, with their symbols, name mentions and
 * imports, and brings it up to date as files change. A background thread runs a full scan, then
 * waits for watcher events or the reconcile interval; both routes end in indexFiles, which skips
 * unchanged files, parses the rest and writes them in batches. Full scans, watcher updates and
 * SyncPending take turns through index_mu, while status_mu guards only the status snapshot that
 * readers copy. A runner without a database or a repository stays disabled and reports the reason.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "platform/codegraph/codegraph.h"
#include "platform/codegraph/internal/extract.h"
#include "platform/gitbranch/gitbranch.h"
#include "platform/gitworktree/git.h"
#include "platform/watch/tree.h"

namespace oru::platform::codegraph {

namespace fs = std::filesystem;
namespace lg = foundation::log;
using internal::Mention;

namespace {

// Bumped whenever what the index keeps of a file changes: old rows are dropped and rebuilt.
constexpr std::string_view kIndexVersion = "2";
// Files per transaction. A larger batch means fewer commits, but more parsed files held in memory
// and more work lost when a batch is rolled back.
constexpr size_t kWriteBatch = 128;

// The tables declare no foreign keys, so whoever deletes a file must also delete its symbols, refs
// and imports by file_id. In files, problems counts the diagnostics, while the problem_ columns
// describe only the first one and are NULL when there is none.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
    "hash TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, language TEXT NOT NULL, "
    "is_test INTEGER NOT NULL, problems INTEGER NOT NULL DEFAULT 0, problem_line INTEGER, "
    "problem_column INTEGER, problem_message TEXT, problem_missing INTEGER)",
    "CREATE TABLE IF NOT EXISTS symbols(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, "
    "parent_id INTEGER, name TEXT NOT NULL, kind TEXT NOT NULL, signature TEXT NOT NULL, "
    "owner TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS symbols_name ON symbols(name)",
    "CREATE INDEX IF NOT EXISTS symbols_file ON symbols(file_id)",
    "CREATE INDEX IF NOT EXISTS symbols_parent ON symbols(parent_id)",
    "CREATE INDEX IF NOT EXISTS symbols_owner ON symbols(owner)",
    "CREATE TABLE IF NOT EXISTS refs(file_id INTEGER NOT NULL, caller_id INTEGER, "
    "name TEXT NOT NULL, call INTEGER NOT NULL, line INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS refs_name ON refs(name)",
    "CREATE INDEX IF NOT EXISTS refs_file ON refs(file_id)",
    "CREATE INDEX IF NOT EXISTS refs_caller ON refs(caller_id)",
    "CREATE TABLE IF NOT EXISTS imports(file_id INTEGER NOT NULL, path TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS imports_file ON imports(file_id)",
};

// Turns a folder name into a plain file name, byte by byte: "my app" becomes "my_app", and a
// two-byte UTF-8 letter becomes two underscores. Leading dots are dropped, so ".cfg" gives "cfg",
// and a name with nothing left, such as "..." or the empty name of "/", gives "root".
std::string sanitise(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  return out.empty() ? "root" : out;
}

// Gives one spelling per folder, since the database name is hashed from it. weakly_canonical
// resolves links in the part of the path that exists and accepts a missing tail; if it fails, the
// path is only normalised as text. Trailing slashes go, so "/a/b/" and "/a/b" agree, but "/"
// itself is kept.
std::string resolvedDir(std::string_view dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) abs = fs::path(dir);
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  std::string s = resolved.string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Returns nullopt when the file cannot be opened or a read fails. An empty file still gives an
// empty string: inserting nothing sets the fail bit on buf, and only the state of in is tested.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// Splits the output of git's -z option, where NUL ends each path, so names with spaces or newlines
// survive. "a\0b\0" gives a and b; a last path without its NUL is kept and empty pieces are
// skipped.
std::vector<std::string> splitNul(const std::string& out) {
  std::vector<std::string> paths;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    if (end > pos) paths.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return paths;
}

// The defaults describe a path that could not be read: regular stays false, so callers treat it
// like a missing file.
struct FileStat {
  int64_t size = 0;
  int64_t mtime = 0;
  bool regular = false;
};

// A symbolic link is no regular file here: what it points at may lie outside the repository.
FileStat statOf(const std::string& path) {
  struct stat st {};
  FileStat out;
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.regular = S_ISREG(st.st_mode);
  out.size = st.st_size;
  // Nanoseconds since the epoch in one integer, so 1 s and 5 ns become 1000000005. Whole seconds
  // would miss a second edit within the same second that leaves the size unchanged.
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}

// One file as the index is about to record it.
struct Parsed {
  // Relative to the repository, with the same spelling as files.path in the database.
  std::string path;
  // Taken before the content is read. If the file changes in between, the recorded mtime is the
  // older one, and the next pass sees a difference and reads the file again.
  FileStat stat;
  std::string hash;
  std::string language;
  bool same_content = false;  // only its stat changed
  syntax::Outline outline;
  std::vector<Mention> mentions;
  std::vector<std::string> imports;
};

// The line span of a symbol already inserted; writeFile searches these to find which declaration
// encloses a mention.
struct FlatSymbol {
  int64_t id;
  int64_t start;
  int64_t end;
};

}  // namespace

// The hash of the full resolved path keeps folders of the same name apart: /x/app and /y/app both
// start with "app-" but end in different hex digits. The readable part is only for people.
// Changing either part, or how the path is resolved, would leave existing databases unfound.
std::string DatabasePath(std::string_view home, std::string_view dir) {
  const std::string resolved = resolvedDir(dir);
  std::string name = sanitise(fs::path(resolved).filename().string());
  std::string hash = base::Sha256Hex(resolved).substr(0, 8);
  return (fs::path(home) / "code" / fmt::format("{}-{}.db", name, hash)).string();
}

// Also removes the -wal and -shm files SQLite keeps beside a database in WAL mode. A file that
// does not exist is no error, and one failure does not stop the others from being tried; the
// messages are joined, one to a line.
base::Result<void> RemoveDatabase(std::string_view home, std::string_view dir) {
  const std::string path = DatabasePath(home, dir);
  std::vector<std::string> errors;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(path + suffix, ec);
    if (ec) errors.push_back(fmt::format("remove {}{}: {}", path, suffix, ec.message()));
  }
  if (errors.empty()) return base::Ok();
  return base::Error::New(fmt::format("{}", fmt::join(errors, "\n")));
}

// Zero and negative values both mean the default, so the results can be cast to unsigned or
// counted down without a check, provided the defaults are positive.
Limits Limits::WithDefaults() const {
  Limits l = *this;
  if (l.files <= 0) l.files = kDefaultMaxFiles;
  if (l.symbols <= 0) l.symbols = kDefaultMaxSymbols;
  if (l.references <= 0) l.references = kDefaultMaxReferences;
  return l;
}

struct Runner::Impl {
  Config cfg;
  // Set only when the runner is enabled; the methods below use it unchecked, so Start, Sync and
  // SyncPending must keep a disabled runner away from them.
  std::shared_ptr<db::Handle> db;
  // May be null: files are then indexed without an outline, but still with mentions and imports.
  std::shared_ptr<syntax::Engine> engine;
  std::string repo;

  // Held only for short copies and assignments, never during a query, so Status() does not wait
  // for indexing.
  mutable std::mutex status_mu;
  codegraph::Status status;

  std::timed_mutex index_mu;         // one writer of the index at a time
  // Read and changed only with index_mu held.
  std::set<std::string> leftover;    // changes taken from the watcher but not yet indexed
  // Filled by loadIgnored before the watcher is made and only read afterwards, so it has no lock.
  std::set<std::string> ignored;     // folders git ignores, relative to the repository

  // Sets all four fields under one lock, so a reader never sees the phase of one step with the
  // counts of another.
  void setProgress(std::string_view phase, int64_t done, int64_t total, bool scanning) {
    std::lock_guard lock(status_mu);
    status.progress_phase = phase;
    status.progress_done = done;
    status.progress_total = total;
    status.scanning = scanning;
  }
  // Records a failed watcher update. The message stays after a later update succeeds; only a
  // successful full scan clears it.
  void setError(const base::Error& err) {
    std::lock_guard lock(status_mu);
    status.last_error = err.Message();
  }

  // Runs git ls-files with NUL-separated output. The caller's options follow the fixed ones, so a
  // list of paths after "--" must come last in args.
  base::Result<std::vector<std::string>> gitList(const base::Context& ctx,
                                                 std::vector<std::string> args) {
    std::vector<std::string> full = {"ls-files", "-z"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = gitworktree::internal::runReadOnly(ctx, repo, full);
    if (!out) return out.error();
    return splitNul(*out);
  }

  // The tracked and untracked, not ignored, source files, sorted and capped.
  base::Result<std::vector<std::string>> listFiles(const base::Context& ctx) {
    auto listed = ORU_TRY(gitList(ctx, {"--cached", "--others", "--exclude-standard"}));
    std::vector<std::string> out;
    for (auto& p : listed) {
      if (syntax::Supports(p)) out.push_back(std::move(p));
    }
    // Sorting comes first because unique only drops neighbours, and git can list a path in a merge
    // conflict more than once. It also makes the cap below keep the same files for the same
    // listing; files past the cap count as gone in scan and leave the index.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    const auto limit = static_cast<size_t>(cfg.limits.WithDefaults().files);
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // With --directory git reports a wholly ignored folder as one entry ending in a slash, so
  // "build/" is stored as "build" and single ignored files are passed over. If git fails the set
  // stays as it was, and skipDir goes by name alone.
  void loadIgnored(const base::Context& ctx) {
    auto dirs = gitList(ctx, {"--others", "--ignored", "--exclude-standard", "--directory"});
    if (!dirs) return;
    for (auto& d : *dirs) {
      if (!d.ends_with('/')) continue;
      d.pop_back();
      ignored.insert(std::move(d));
    }
  }

  // Tells the watcher which folders not to enter. For a top-level name rfind gives npos, and npos
  // + 1 wraps to 0, so the whole of rel is the name; "a/b" gives "b".
  bool skipDir(std::string_view rel) const {
    std::string_view name = rel.substr(rel.rfind('/') + 1);
    return name.starts_with('.') || name == "node_modules" || ignored.contains(std::string(rel));
  }

  // Reads and analyses one file without touching the database, so no transaction is open during
  // the slow part. nullopt means the file could not be read: it is left out of the batch, its old
  // rows stay, and a later pass tries it again.
  std::optional<Parsed> parse(const base::Context& ctx, const std::string& path,
                              const FileStat& st, std::string_view known_hash) {
    Parsed p;
    p.path = path;
    p.stat = st;
    auto source = readFile(repo + "/" + path);
    if (!source) return std::nullopt;
    p.hash = base::Sha256Hex(*source);
    p.language = syntax::LanguageOf(path);
    // A touched file or a branch switched back and forth changes the mtime but not the bytes. The
    // empty outline returned here must not be written as content; same_content tells writeFile to
    // update the stat only.
    if (p.hash == known_hash) {
      p.same_content = true;
      return p;
    }
    std::string reason;
    syntax::Request req;
    req.path = repo + "/" + path;
    req.source = *source;
    // Without an engine, or when it gives no outline, the file is still recorded, with no symbols
    // or diagnostics.
    if (engine) {
      if (auto outline = engine->Outline(ctx, req, &reason)) p.outline = std::move(*outline);
    }
    // Interface types that come without children get their methods from a text scan of their own
    // lines. As children they are then stored with the type as parent and owner.
    for (auto& sym : p.outline.symbols) {
      if (sym.kind == "type" && sym.children.empty() &&
          sym.signature.find("interface") != std::string::npos) {
        sym.children = internal::InterfaceMethods(*source, sym.start_line, sym.end_line);
      }
    }
    p.mentions = internal::ScanMentions(p.language, *source);
    p.imports = internal::ScanImports(p.language, *source);
    return p;
  }

  // Inserts a symbol before its children, because they need its row id as parent_id. The budget is
  // shared by the whole file: once it is spent, 0 is returned and the remaining symbols are
  // silently left out, so a stored child always has a stored parent.
  base::Result<int64_t> insertSymbol(db::Handle& h, int64_t file_id, std::optional<int64_t> parent,
                                     const syntax::Symbol* parent_sym, const syntax::Symbol& s,
                                     std::vector<FlatSymbol>& flat, int64_t& budget) {
    if (budget <= 0) return int64_t{0};
    --budget;
    std::string owner;
    // The enclosing symbol wins, then the receiver the engine supplied, and last one read from the
    // signature. The owner stays empty for a plain top-level symbol.
    if (parent_sym != nullptr) {
      owner = parent_sym->name;
    } else if (!s.receiver.empty()) {
      owner = s.receiver;
    } else if (s.kind == "method" || s.kind == "function") {
      owner = internal::GoReceiver(s.signature);
    }
    auto r = ORU_TRY(h.Exec(base::Context::Background(),
                            "INSERT INTO symbols(file_id, parent_id, name, kind, signature, owner, "
                            "start_line, end_line) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            {file_id, parent ? db::Arg(*parent) : db::Arg(nullptr), s.name, s.kind,
                             s.signature, owner, s.start_line, std::max(s.end_line, s.start_line)}));
    const int64_t id = r.last_insert_id;
    // A symbol whose end lies before its start is treated as one line long, here and in its row,
    // so no span is negative.
    flat.push_back({id, s.start_line, std::max(s.end_line, s.start_line)});
    for (const auto& c : s.children) ORU_TRY(insertSymbol(h, file_id, id, &s, c, flat, budget));
    return id;
  }

  // Replaces what the index holds of one file; id is its existing row, or nullopt for a new file.
  // It must run inside a transaction, since it deletes the old rows before adding new ones. The
  // statements ignore cancellation, which indexFiles checks between files instead.
  base::Result<void> writeFile(db::Handle& h, const Parsed& p, std::optional<int64_t> id) {
    const auto bg = base::Context::Background();
    if (p.same_content && id) {
      ORU_TRY(h.Exec(bg, "UPDATE files SET size = ?, mtime = ? WHERE id = ?",
                     {p.stat.size, p.stat.mtime, *id}));
      return base::Ok();
    }
    const auto& diags = p.outline.diagnostics;
    // These stay null, and are stored as NULL, for a file without diagnostics.
    db::Arg pl = nullptr, pc = nullptr, pm = nullptr, pmiss = nullptr;
    if (!diags.empty()) {
      pl = diags[0].line;
      pc = diags[0].column;
      pm = diags[0].message;
      pmiss = diags[0].missing;
    }
    const bool is_test = internal::IsTestPath(p.path);
    int64_t file_id;
    if (id) {
      // The file keeps its id across updates, but its symbols are deleted and inserted anew, so a
      // symbol id must not be held from one update to the next.
      file_id = *id;
      for (const char* sql : {"DELETE FROM symbols WHERE file_id = ?",
                              "DELETE FROM refs WHERE file_id = ?",
                              "DELETE FROM imports WHERE file_id = ?"}) {
        ORU_TRY(h.Exec(bg, sql, {file_id}));
      }
      ORU_TRY(h.Exec(bg,
                     "UPDATE files SET hash = ?, size = ?, mtime = ?, language = ?, is_test = ?, "
                     "problems = ?, problem_line = ?, problem_column = ?, problem_message = ?, "
                     "problem_missing = ? WHERE id = ?",
                     {p.hash, p.stat.size, p.stat.mtime, p.language, is_test,
                      static_cast<int64_t>(diags.size()), pl, pc, pm, pmiss, file_id}));
    } else {
      auto r = ORU_TRY(h.Exec(
          bg,
          "INSERT INTO files(path, hash, size, mtime, language, is_test, problems, problem_line, "
          "problem_column, problem_message, problem_missing) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?)",
          {p.path, p.hash, p.stat.size, p.stat.mtime, p.language, is_test,
           static_cast<int64_t>(diags.size()), pl, pc, pm, pmiss}));
      file_id = r.last_insert_id;
    }
    const Limits limits = cfg.limits.WithDefaults();
    std::vector<FlatSymbol> flat;
    std::set<std::pair<int64_t, std::string>> declared;  // (line, name) of each declaration
    // Both limits, symbols here and references below, apply to each file separately, not to the
    // whole index.
    int64_t budget = limits.symbols;
    std::function<void(const syntax::Symbol&)> note = [&](const syntax::Symbol& s) {
      // Symbols cut off by the budget are noted too, so their declaring lines do not turn up as
      // references.
      declared.insert({s.start_line, s.name});
      for (const auto& c : s.children) note(c);
    };
    for (const auto& s : p.outline.symbols) {
      ORU_TRY(insertSymbol(h, file_id, std::nullopt, nullptr, s, flat, budget));
      note(s);
    }
    // A mention is kept once per enclosing declaration, name and use.
    std::set<std::tuple<int64_t, std::string_view, bool>> seen;
    int64_t refs = 0;
    for (const auto& m : p.mentions) {
      if (refs >= limits.references) break;
      if (declared.contains({m.line, m.name})) continue;
      int64_t caller = 0;
      int64_t span = INT64_MAX;
      for (const auto& f : flat) {
        if (f.start <= m.line && m.line <= f.end && f.end - f.start < span) {
          caller = f.id;
          span = f.end - f.start;
        }
      }
      if (!seen.insert({caller, m.name, m.call}).second) continue;
      ORU_TRY(h.Exec(bg, "INSERT INTO refs(file_id, caller_id, name, call, line) VALUES (?, ?, ?, ?, ?)",
                     {file_id, caller ? db::Arg(caller) : db::Arg(nullptr), m.name, m.call, m.line}));
      ++refs;
    }
    // The views point into p, which outlives this set.
    std::set<std::string_view> imported;
    for (const auto& imp : p.imports) {
      if (!imported.insert(imp).second) continue;
      ORU_TRY(h.Exec(bg, "INSERT INTO imports(file_id, path) VALUES (?, ?)", {file_id, imp}));
    }
    return base::Ok();
  }

  // Takes ids that may occur twice, as when a folder and a file in it were both reported gone; the
  // second round matches no rows. Must run in a transaction, or a failure could leave a file row
  // without its symbols.
  base::Result<void> deleteFiles(db::Handle& h, const std::vector<int64_t>& ids) {
    const auto bg = base::Context::Background();
    for (int64_t id : ids) {
      for (const char* sql :
           {"DELETE FROM symbols WHERE file_id = ?", "DELETE FROM refs WHERE file_id = ?",
            "DELETE FROM imports WHERE file_id = ?", "DELETE FROM files WHERE id = ?"}) {
        ORU_TRY(h.Exec(bg, sql, {id}));
      }
    }
    return base::Ok();
  }

  struct Known {
    int64_t id;
    std::string hash;
    int64_t size;
    int64_t mtime;
  };

  // Loads the whole files table, keyed by path. applyChanges depends on the map's sorted order to
  // find the files under a folder.
  base::Result<std::map<std::string, Known>> known(const base::Context& ctx) {
    std::map<std::string, Known> out;
    ORU_TRY(db->Query(ctx, "SELECT path, id, hash, size, mtime FROM files", {},
                      [&](const db::Row& r) -> base::Result<void> {
                        out[r.Text(0)] = {r.Int(1), r.Text(2), r.Int(3), r.Int(4)};
                        return base::Ok();
                      }));
    return out;
  }

  // Parses the files that changed since the index saw them and writes them in batches, each in
  // one transaction. Files it did not reach are returned.
  base::Result<void> indexFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                                const std::map<std::string, Known>& have, std::string_view phase,
                                std::vector<int64_t> remove) {
    std::vector<std::string> todo;
    std::vector<FileStat> stats;
    for (const auto& p : paths) {
      FileStat st = statOf(repo + "/" + p);
      auto it = have.find(p);
      // A file that turned into a link, vanished or grew past kMaxFileBytes loses its rows instead
      // of keeping outdated ones.
      if (!st.regular || st.size > kMaxFileBytes) {
        if (it != have.end()) remove.push_back(it->second.id);
        continue;
      }
      // Equal size and mtime count as unchanged, without reading the file. This is what keeps a
      // full scan of a mostly unchanged repository cheap.
      if (it != have.end() && it->second.size == st.size && it->second.mtime == st.mtime) continue;
      todo.push_back(p);
      stats.push_back(st);
    }
    const auto total = static_cast<int64_t>(todo.size());
    setProgress(phase, 0, total, true);
    if (!remove.empty()) {
      ORU_TRY(db->Transaction(ctx, [&](db::Handle& h) { return deleteFiles(h, remove); }));
    }
    // With 300 files the batches hold 128, 128 and 44, and progress goes to 128, 256 and 300.
    // Batches already committed survive an error or a stop, and the next scan passes over their
    // files by size and mtime.
    for (size_t start = 0; start < todo.size(); start += kWriteBatch) {
      if (ctx.Done()) return *ctx.Err();
      std::vector<Parsed> batch;
      size_t end = std::min(todo.size(), start + kWriteBatch);
      for (size_t i = start; i < end; ++i) {
        if (ctx.Done()) return *ctx.Err();
        auto it = have.find(todo[i]);
        auto parsed = parse(ctx, todo[i], stats[i], it == have.end() ? "" : it->second.hash);
        if (parsed) batch.push_back(std::move(*parsed));
      }
      if (ctx.Done()) return *ctx.Err();
      // Parsing is finished by now, so the transaction lasts only as long as the writes.
      ORU_TRY(db->Transaction(ctx, [&](db::Handle& h) -> base::Result<void> {
        for (const auto& p : batch) {
          if (ctx.Done()) return *ctx.Err();  // the batch is rolled back
          auto it = have.find(p.path);
          ORU_TRY(writeFile(h, p, it == have.end() ? std::nullopt
                                                   : std::optional<int64_t>(it->second.id)));
        }
        return base::Ok();
      }));
      setProgress(phase, static_cast<int64_t>(end), total, true);
    }
    return base::Ok();
  }

  // Runs the queries first and takes status_mu only to store the results, so readers are not held
  // up by counting. A count that fails is shown as 0.
  void refreshStatus(const base::Context& ctx) {
    auto count = [&](std::string_view sql) -> int64_t {
      auto row = db->QueryRow(ctx, sql);
      return row && *row ? (*row)->Int(0) : 0;
    };
    int64_t files = count("SELECT COUNT(*) FROM files");
    int64_t symbols = count("SELECT COUNT(*) FROM symbols");
    int64_t refs = count("SELECT COUNT(*) FROM refs");
    std::vector<SyntaxProblem> problems;
    (void)db->Query(ctx,
                    "SELECT path, problem_line, problem_column, problem_message, problem_missing, "
                    "problems FROM files WHERE problems > 0 ORDER BY path LIMIT ?",
                    {static_cast<int64_t>(kMaxSyntaxProblems)},
                    [&](const db::Row& r) -> base::Result<void> {
                      // The row shows the first problem, so the last value is how many more there
                      // are: 3 problems give 2.
                      problems.push_back({r.Text(0), r.Int(1), r.Int(2), r.Text(3), r.Bool(4),
                                          std::max<int64_t>(0, r.Int(5) - 1)});
                      return base::Ok();
                    });
    std::lock_guard lock(status_mu);
    status.files = files;
    status.symbols = symbols;
    status.references = refs;
    status.syntax_problems = std::move(problems);
  }

  // Compares the full git listing with the index and repairs every difference. It locks index_mu
  // itself, and that mutex is not recursive, so the caller must not hold it.
  base::Result<void> scan(const base::Context& ctx) {
    std::unique_lock lock(index_mu);
    setProgress("scan", 0, 0, true);
    auto result = [&]() -> base::Result<void> {
      auto files = ORU_TRY(listFiles(ctx));
      auto have = ORU_TRY(known(ctx));
      std::set<std::string> listed(files.begin(), files.end());
      std::vector<int64_t> gone;
      // Files in the index that git no longer lists were deleted, became ignored or fell past the
      // cap.
      for (const auto& [path, k] : have) {
        if (!listed.contains(path)) gone.push_back(k.id);
      }
      ORU_TRY(indexFiles(ctx, files, have, "index", std::move(gone)));
      return base::Ok();
    }();
    // Stopped: the counts would only hold up shut-down.
    if (!ctx.Done()) refreshStatus(base::Context::Background());
    // The callback runs before status_mu is taken, so a slow one does not block Status().
    std::string commit = cfg.commit ? cfg.commit() : "";
    std::lock_guard slock(status_mu);
    status.scanning = false;
    status.progress_phase = result ? "ready" : status.progress_phase;
    // The commit is recorded only after success, so it names the state of the last complete scan.
    // A stop is not reported as an error.
    if (result) {
      status.indexed = true;
      status.commit = commit;
      status.last_error.clear();
    } else if (!ctx.Done()) {
      status.last_error = result.error().Message();
    }
    return result;
  }

  // Indexes the changed paths the watcher reported (and those an earlier try left).
  base::Result<void> applyChanges(const base::Context& ctx, std::vector<std::string> taken) {
    // The caller must hold index_mu. The paths are stored before anything can fail, because the
    // watcher has already given them up; they are cleared only after indexFiles succeeds, so an
    // error or a timeout leaves them for the next call.
    leftover.insert(taken.begin(), taken.end());
    if (leftover.empty()) return base::Ok();
    std::vector<std::string> paths(leftover.begin(), leftover.end());
    auto have = ORU_TRY(known(ctx));
    std::vector<std::string> files;
    std::vector<int64_t> remove;
    std::vector<std::string> candidates;
    for (const auto& p : paths) {
      FileStat st = statOf(repo + "/" + p);
      if (st.regular) {
        if (syntax::Supports(p)) candidates.push_back(p);
        continue;
      }
      // Gone, or a folder that went away: drop it and everything indexed under it.
      const std::string prefix = p + "/";
      // Starts at p and runs through its sorted neighbours. For p = "a", a file "a-b" sorts
      // between "a" and "a/", as '-' comes before '/', so it is passed over without ending the
      // loop; the first path after "a/" that does not start with it ends the loop.
      for (auto it = have.lower_bound(p); it != have.end(); ++it) {
        if (it->first == p) {
          remove.push_back(it->second.id);
        } else if (it->first.starts_with(prefix)) {
          remove.push_back(it->second.id);
        } else if (it->first > prefix) {
          break;
        }
      }
    }
    // The check matters: with no path after "--", git would list the whole repository.
    if (!candidates.empty()) {
      // Only files git would list: ignored build output stays out of the index.
      std::vector<std::string> args = {"--cached", "--others", "--exclude-standard", "--"};
      // The literal prefix makes git take brackets and stars in a file name as plain characters,
      // so "a[1].go" matches only itself.
      for (const auto& c : candidates) args.push_back(":(literal)" + c);
      auto listed = ORU_TRY(gitList(ctx, std::move(args)));
      std::set<std::string> keep(listed.begin(), listed.end());
      for (const auto& c : candidates) {
        if (keep.contains(c)) {
          files.push_back(c);
        } else if (auto it = have.find(c); it != have.end()) {
          remove.push_back(it->second.id);
        }
      }
    }
    ORU_TRY(indexFiles(ctx, files, have, "update", std::move(remove)));
    leftover.clear();
    refreshStatus(base::Context::Background());
    setProgress("ready", 0, 0, false);
    return base::Ok();
  }
};

namespace {

// Creates what is missing, then compares the stored version with the current one. The version
// joins kIndexVersion with the engine's own facts version if it has one, so a changed engine also
// empties the index. The next scan then finds no known files and parses them all.
base::Result<void> prepareSchema(db::Handle& h, syntax::Engine* engine) {
  auto bg = base::Context::Background();
  for (auto sql : kSchema) ORU_TRY(h.Exec(bg, sql));
  std::string version(kIndexVersion);
  if (auto* v = dynamic_cast<syntax::Versioned*>(engine)) version += ":" + v->FactsVersion();
  auto row = ORU_TRY(h.QueryRow(bg, "SELECT value FROM meta WHERE key = 'version'"));
  if (row && row->Text(0) == version) return base::Ok();
  // The deletes and the new version commit together. Were the version stored first, a failure
  // could leave old rows marked as current.
  return h.Transaction(bg, [&](db::Handle& tx) -> base::Result<void> {
    for (const char* sql : {"DELETE FROM refs", "DELETE FROM imports", "DELETE FROM symbols",
                            "DELETE FROM files"}) {
      ORU_TRY(tx.Exec(bg, sql));
    }
    ORU_TRY(tx.Exec(bg, "INSERT OR REPLACE INTO meta(key, value) VALUES ('version', ?)",
                    {version}));
    return base::Ok();
  });
}

}  // namespace

// Returns a runner even without a database or a repository, disabled and with a reason in its
// status; only a schema failure is an error. Enabled and reason are set here, before anyone else
// holds the runner, and not changed later, which is why Start and Sync read them without
// status_mu.
base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<db::Handle> db,
                                                std::shared_ptr<syntax::Engine> engine,
                                                Config cfg) {
  std::shared_ptr<Runner> r(new Runner());
  r->impl_ = std::make_unique<Runner::Impl>();
  auto& impl = *r->impl_;
  if (cfg.logger.Empty()) cfg.logger = lg::Default();
  const std::string root = cfg.root.empty() ? std::string() : resolvedDir(cfg.root);
  r->repo_ = root;
  impl.repo = root;
  impl.engine = engine;
  r->engine_ = engine;
  if (!db) {
    impl.status.reason = "no code graph database";
  } else if (root.empty() || !gitbranch::IsRepository(root)) {
    impl.status.reason = "not a code repository";
  } else {
    if (auto prepared = prepareSchema(*db, engine.get()); !prepared) {
      return prepared.error().Wrap("prepare code graph schema");
    }
    impl.status.enabled = true;
    impl.db = db;
    r->db_ = db;
  }
  impl.cfg = cfg;
  r->cfg_ = std::move(cfg);
  return r;
}

Runner::~Runner() { Stop(); }

// Does nothing on a disabled runner or while a thread is held. A loop that has ended by itself
// still counts as held until Stop joins it.
void Runner::Start(const base::Context& ctx) {
  std::lock_guard lock(run_mu_);
  if (!impl_->status.enabled || thread_.joinable()) return;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, child = child] {
    // An exception that leaves a thread's function ends the whole process, so it is logged here
    // and only the indexing stops.
    try {
      loop(child);
    } catch (const std::exception& e) {
      cfg_.logger.Error("code graph runner failed", lg::String("error", e.what()),
                        lg::String("repo", repo_));
    }
  });
}

void Runner::Stop() {
  std::thread t;
  {
    std::lock_guard lock(run_mu_);
    cancel_();
    // The loop may be asleep in the tree's Wait, so it is woken to notice the cancellation.
    if (tree_) tree_->Wake();
    // The thread is moved out and joined after run_mu_ is released: loop takes that mutex to
    // publish the tree, and joining with it held could deadlock. A second Stop finds nothing to
    // join.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

codegraph::Status Runner::Status() const {
  std::lock_guard lock(impl_->status_mu);
  return impl_->status;
}

// Runs a full scan on the caller's thread, waiting for any indexing under way. On a disabled
// runner the error is its reason.
base::Result<void> Runner::Sync(const base::Context& ctx) {
  if (!impl_->status.enabled) return base::Error::New(impl_->status.reason);
  return impl_->scan(ctx);
}

// Indexes reported changes before a reader queries, within the budget. True means nothing is left
// to wait for, which includes having no watcher; false means the index may lag behind. Paths not
// finished in time stay in leftover.
bool Runner::SyncPending(const base::Context& ctx, base::Duration budget) {
  std::shared_ptr<watch::Tree> tree;
  {
    std::lock_guard lock(run_mu_);
    tree = tree_;
  }
  if (!tree) return true;
  if (budget <= base::Duration::zero()) return false;
  // The timeout starts before the wait for the lock, so both share one budget: with 200 ms,
  // waiting 150 ms leaves 50 ms for indexing.
  auto [c, cancel] = base::WithTimeout(ctx, budget);
  std::unique_lock lock(impl_->index_mu, std::defer_lock);
  if (!lock.try_lock_for(budget)) return false;
  if (!tree->Pending() && impl_->leftover.empty()) return true;
  auto r = impl_->applyChanges(c, tree->Take(nullptr));
  return r.has_value() && !c.Done();
}

void Runner::loop(const base::Context& ctx) {
  auto& impl = *impl_;
  impl.refreshStatus(ctx);  // counting a big index is no work for the caller of Start
  std::shared_ptr<watch::Tree> tree;
  if (cfg_.watch) {
    impl.loadIgnored(ctx);
    // Cancelled, it stops descending: a large tree is not walked to the end for nothing.
    auto made = watch::Tree::New(
        repo_, [&impl, &ctx](std::string_view rel) { return ctx.Done() || impl.skipDir(rel); });
    if (made) {
      tree = std::move(*made);
      std::lock_guard lock(run_mu_);
      tree_ = tree;
    } else {
      cfg_.logger.Warn("code graph watcher not started", lg::String("error", made.error().Message()),
                       lg::String("repo", repo_));
    }
  }
  const base::Duration debounce = cfg_.debounce > base::Duration::zero() ? cfg_.debounce
                                                                         : kDefaultDebounce;
  const base::Duration reconcile = cfg_.reconcile_interval > base::Duration::zero()
                                       ? cfg_.reconcile_interval
                                       : kDefaultReconcileInterval;
  auto scanNow = [&] {
    if (auto r = impl.scan(ctx); !r && !ctx.Done()) {
      cfg_.logger.Warn("code graph index failed", lg::String("error", r.error().Message()),
                       lg::String("repo", repo_));
    }
  };
  if (cfg_.index_on_start) scanNow();
  auto last = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    // Only full scans move last, so a steady stream of small updates cannot put off the next one.
    // If more than the interval has passed, the wait is negative and is raised to zero below.
    auto wait = reconcile - (std::chrono::steady_clock::now() - last);
    bool changed = false;
    if (tree) {
      changed = tree->Wait(ctx, std::max<base::Duration>(wait, base::Duration::zero()));
    } else if (ctx.WaitFor(std::max<base::Duration>(wait, base::Duration::zero()))) {
      break;
    }
    if (ctx.Done()) break;
    if (changed) {
      // Lets a burst of changes, such as a branch switch, settle, so that one Take collects them
      // together.
      if (ctx.WaitFor(debounce)) break;
      bool overflowed = false;
      // Locked before Take, so SyncPending cannot find the watcher empty while the changes taken
      // here are still unindexed.
      std::unique_lock lock(impl.index_mu);
      auto taken = tree->Take(&overflowed);
      if (overflowed) {
        // After an overflow the taken list is not relied on and a full scan replaces it. scan
        // locks index_mu itself, so it must be released first.
        lock.unlock();
        scanNow();
        last = std::chrono::steady_clock::now();
        continue;
      }
      if (auto r = impl.applyChanges(ctx, std::move(taken)); !r && !ctx.Done()) {
        impl.setError(r.error());
        cfg_.logger.Warn("code graph update failed", lg::String("error", r.error().Message()),
                         lg::String("repo", repo_));
      }
    }
    // Checked after updates as well, since changes may keep waking the loop before the wait runs
    // out. last moves even if the scan failed, so the next timed scan is a full interval away.
    if (std::chrono::steady_clock::now() - last >= reconcile) {
      scanNow();
      last = std::chrono::steady_clock::now();
    }
  }
}

// The callbacks hold the runner weakly, so a reader does not keep its thread alive. Once the
// runner is gone the status is a default one, and the sync callback returns true because nothing
// is left to wait for.
std::shared_ptr<Reader> ReaderOf(const std::shared_ptr<Runner>& runner) {
  if (!runner) return nullptr;
  std::weak_ptr<Runner> weak = runner;
  return NewReader(
      runner->Store(), runner->Repo(),
      [weak] {
        auto r = weak.lock();
        return r ? r->Status() : codegraph::Status{};
      },
      WithPendingSync([weak](const base::Context& ctx, base::Duration budget) {
        auto r = weak.lock();
        return r ? r->SyncPending(ctx, budget) : true;
      }));
}

}  // namespace oru::platform::codegraph
