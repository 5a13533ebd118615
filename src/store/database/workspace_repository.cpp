/*
 * Keeps the workspaces table, which maps directories to numbered workspaces, and the
 * sessions.workspace_id column that binds a session to one of them. Paths from callers are brought
 * to canonical form before they are compared or stored, so two spellings of a directory meet in
 * one row. The free functions in internal take a Handle, so repository methods and migrations can
 * run them inside a transaction they already hold; the repository methods add the transaction, the
 * directory checks and the session lists. Id 0 is the default workspace at the user's home, and a
 * session with workspace_id 0 counts as not yet bound. The migrations at the end build the tables,
 * replace text ids with integers and move membership from an account table into the sessions
 * column.
 */
#include "store/database/workspace_repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/log/base_logger.h"
#include "foundation/orupath/orupath.h"
#include "store/database/database.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database {

using internal::WorkspaceRow;

namespace {

// ReadWorkspaceRow reads these by position, so a column added, removed or moved here needs the
// same change there.
constexpr const char* kWorkspaceColumns =
    "id, path, title, status, collapsed, created_at, updated_at";

// The migrations receive a handle but no context, so their statements run under this shared
// background one.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

bool IsBlank(std::string_view s) { return base::ascii::TrimSpace(s).empty(); }

// stat follows symbolic links, so a link to a directory counts as one. A stat that fails for
// whatever reason, a missing path or a parent that cannot be searched, reads as not a directory.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Expects a row selected with kWorkspaceColumns, in that order.
WorkspaceRow ReadWorkspaceRow(const Row& r) {
  WorkspaceRow w;
  w.id = r.Int(0);
  w.path = r.Text(1);
  w.title = r.Text(2);
  w.status = r.Text(3);
  w.collapsed = r.Bool(4);
  w.created_at = r.Time(5);
  w.updated_at = r.Time(6);
  return w;
}

// A row stored with an empty status is presented as active, so callers do not have to handle a
// blank one. The session ids are taken by value and moved into the record.
standard::Workspace ToRecord(const WorkspaceRow& row, std::vector<std::string> sessions) {
  standard::Workspace w;
  w.id = row.id;
  w.path = row.path;
  w.title = row.title;
  w.status = row.status.empty() ? "active" : row.status;
  w.collapsed = row.collapsed;
  w.created_at = row.created_at;
  w.updated_at = row.updated_at;
  w.session_ids = std::move(sessions);
  return w;
}

// The row matching where, or nothing.
base::Result<std::optional<WorkspaceRow>> FindRow(Handle& h, const base::Context& ctx,
                                                  const std::string& where, ArgList args) {
  // The where text is pasted into the statement, so callers pass fixed conditions and bind the
  // values through args. Should several rows match, the lowest id wins.
  auto row = h.QueryRow(ctx,
                        std::string("SELECT ") + kWorkspaceColumns + " FROM workspaces WHERE " +
                            where + " ORDER BY id LIMIT 1",
                        args);
  if (!row) return row.error();
  // An absent row is a successful result holding an empty optional. Callers therefore test twice,
  // first for a failed query and then for a missing row, and choose for themselves whether missing
  // is an error.
  if (!*row) return std::optional<WorkspaceRow>();
  return std::optional<WorkspaceRow>(ReadWorkspaceRow(**row));
}

}  // namespace

// Callers recognise these sentinels with Is rather than by their text. Where a message adds
// detail, the sentinel itself is handed to Errorf as an argument; migrateWorkspaces and Scope
// depend on such matches, so do not write the words out as a plain string instead.
const base::Error& ErrWorkspaceNotFound() {
  static const base::Error err = base::Error::Sentinel("workspace not found");
  return err;
}
const base::Error& ErrWorkspaceDirectoryMissing() {
  static const base::Error err = base::Error::Sentinel("workspace directory is missing");
  return err;
}
const base::Error& ErrWorkspaceDeleting() {
  static const base::Error err = base::Error::Sentinel("workspace is being deleted");
  return err;
}
const base::Error& ErrWorkspaceCannotHostNewSessions() {
  static const base::Error err = base::Error::Sentinel("workspace cannot host new sessions");
  return err;
}

// Blank input comes back as an empty string without being resolved, and callers take that to mean
// no path was given. Lookups by path compare text exactly, so both the stored and the searched
// value should have passed through here.
std::string CanonicalWorkspacePath(std::string_view path) {
  std::string p(base::ascii::TrimSpace(path));
  if (p.empty()) return "";
  return foundation::fsstore::ResolveExisting(p);
}

// Takes the last path component after dropping trailing separators: "/srv/proj/" becomes
// "/srv/proj" and then "proj". A path made of separators alone, such as "/", would be left with
// nothing, so it is returned as given.
std::string WorkspaceTitleOf(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return std::string(path);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The result is empty when the home directory is blank; ensureDefaultWorkspaceRow and
// migrateWorkspaceIntegerIdentity check for that before they match another path against it.
std::string DefaultWorkspacePath() {
  return CanonicalWorkspacePath(foundation::orupath::getPaths().UserHome);
}

namespace internal {

// Returns row 0, creating it when it is absent and moving it when the user's home has changed
// since it was written. The row returned reflects what is stored after the call, including any
// change made here.
base::Result<WorkspaceRow> ensureDefaultWorkspaceRow(Handle& h, const base::Context& ctx) {
  auto existing = FindRow(h, ctx, "id = ?", {0});
  if (!existing) return base::Errorf("database: read default workspace: {}", existing.error());
  if (!*existing) {
    std::string home = DefaultWorkspacePath();
    WorkspaceRow row;
    row.id = 0;
    row.path = home;
    row.title = WorkspaceTitleOf(home);
    row.status = "active";
    row.created_at = row.updated_at = nowUTC();
    auto ins = h.Exec(
        ctx,
        "INSERT INTO workspaces (id, path, title, collapsed, status, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
        {row.id, row.path, row.title, row.collapsed, row.status, row.created_at, row.updated_at});
    // ON CONFLICT(id) covers a clash on the id alone, so other failures arrive here. If row 0
    // exists by now, the caller has what it asked for and the insert error is dropped; otherwise
    // that first error is the one reported.
    if (!ins) {
      auto again = FindRow(h, ctx, "id = ?", {0});
      if (again && *again) return **again;
      return base::Errorf("database: create default workspace: {}", ins.error());
    }
    // No row inserted means that row 0 appeared after the first read. The stored row may differ
    // from the one built above, so it is read again and returned in its place.
    if (ins->rows_affected == 0) {
      auto again = FindRow(h, ctx, "id = ?", {0});
      if (!again) return base::Errorf("database: read default workspace: {}", again.error());
      if (!*again) {
        return base::Errorf("database: read default workspace: {}", ErrRecordNotFound());
      }
      return **again;
    }
    return row;
  }
  WorkspaceRow row = **existing;
  std::string home = DefaultWorkspacePath();
  // An unknown home leaves the stored path alone, since overwriting it would lose the last
  // directory known to work as a value.
  if (!home.empty() && home != row.path) {
    auto count =
        h.QueryRow(ctx, "SELECT count(*) FROM workspaces WHERE path = ? AND id <> ?", {home, 0});
    // Home is moved onto row 0 only if no other workspace holds that path. If workspace 4 is
    // already registered there, row 0 keeps its old path and is returned unchanged. A failed count
    // is treated the same way, so that it does not stop the caller.
    if (count && *count && (*count)->Int(0) == 0) {
      // A title that is not blank survives the move, which keeps a name given through
      // RenameWorkspace. A blank one is replaced by the last component of the new home.
      std::string title(base::ascii::TrimSpace(row.title));
      if (title.empty()) title = WorkspaceTitleOf(home);
      base::TimePoint now = nowUTC();
      auto upd =
          h.Exec(ctx, "UPDATE workspaces SET path = ?, title = ?, updated_at = ? WHERE id = ?",
                 {home, title, now, 0});
      if (!upd)
        return base::Errorf("database: point the default workspace at home: {}", upd.error());
      // The copy in memory is brought in line with the update, because it is returned without
      // another read.
      row.path = home;
      row.title = title;
      row.updated_at = now;
    }
  }
  return row;
}

// Finds or creates the row for a path. The path must already be canonical, as it is compared and
// stored exactly as passed. The flag in the pair is true only when this call inserted the row.
base::Result<std::pair<WorkspaceRow, bool>> ensureWorkspaceRow(Handle& h, const base::Context& ctx,
                                                               const std::string& path) {
  auto existing = FindRow(h, ctx, "path = ?", {path});
  if (!existing) return base::Errorf("database: read workspace {}: {}", path, existing.error());
  if (*existing) return std::make_pair(**existing, false);
  WorkspaceRow row;
  row.path = path;
  row.title = WorkspaceTitleOf(path);
  row.status = "active";
  row.created_at = row.updated_at = nowUTC();
  auto ins =
      h.Exec(ctx,
             "INSERT INTO workspaces (path, title, status, collapsed, created_at, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
             {row.path, row.title, row.status, row.collapsed, row.created_at, row.updated_at});
  // The insert can fail because another writer registered the same path after the read above.
  // Reading again turns that case into an ordinary existing row, with the flag false; if there is
  // still no row, the insert error is returned.
  if (!ins) {
    auto again = FindRow(h, ctx, "path = ?", {path});
    if (again && *again) return std::make_pair(**again, false);
    return base::Errorf("database: create workspace {}: {}", path, ins.error());
  }
  // The insert names no id, so the number SQLite assigned has to be copied into the row before
  // callers bind sessions to it.
  row.id = ins->last_insert_id;
  return std::make_pair(row, true);
}

// The workspace_id = 0 condition means that a session already bound elsewhere keeps its binding.
// An update that matches nothing still succeeds, so neither a bound session nor an unknown one is
// reported; BindSession is the method that overwrites and checks.
base::Result<void> attachSession(Handle& h, const base::Context& ctx, int64_t id,
                                 std::string_view session_id) {
  auto r = h.Exec(ctx, "UPDATE sessions SET workspace_id = ? WHERE id = ? AND workspace_id = 0",
                  {id, session_id});
  if (!r) {
    return base::Errorf("database: attach session {} to workspace {}: {}", session_id, id,
                        r.error());
  }
  return base::Ok();
}

// Binds the sessions whose recorded folder is this workspace's. The recorded text is kept as it
// was written, so each candidate is made canonical before it is compared with path, which must be
// canonical itself.
base::Result<void> attachRecordedSessions(Handle& h, const base::Context& ctx, int64_t id,
                                          const std::string& path) {
  auto recorded = h.QueryAll(
      ctx, "SELECT session_id, workspace FROM session_workspace WHERE TRIM(workspace) <> ''");
  if (!recorded) {
    return base::Errorf("database: read recorded session workspaces: {}", recorded.error());
  }
  if (recorded->empty()) return base::Ok();
  // The ids of unbound sessions are gathered first, so that a session bound already is passed over
  // by a set lookup before its path is resolved. Collecting them also ends the read of sessions
  // before attachSession updates that table.
  std::set<std::string> unbound;
  auto r = h.Query(ctx, "SELECT id FROM sessions WHERE workspace_id = 0", {},
                   [&](const Row& row) -> base::Result<void> {
                     unbound.insert(row.Text(0));
                     return base::Ok();
                   });
  if (!r) return base::Errorf("database: read unbound sessions: {}", r.error());
  for (const Row& row : *recorded) {
    std::string sid = row.Text(0);
    if (!unbound.contains(sid)) continue;
    if (CanonicalWorkspacePath(row.Text(1)) != path) continue;
    if (auto a = attachSession(h, ctx, id, sid); !a) return a.error();
  }
  return base::Ok();
}

// A blank path is a success that changes nothing. Unlike EnsureWorkspace, this does not ask
// whether the directory exists, so a session's folder can be recorded even when it is not there at
// the moment.
base::Result<void> rememberWorkspaceForSession(Handle& h, const base::Context& ctx,
                                               std::string_view session_id, std::string_view path) {
  std::string p = CanonicalWorkspacePath(path);
  if (p.empty()) return base::Ok();
  auto row = ensureWorkspaceRow(h, ctx, p);
  if (!row) return row.error();
  return attachSession(h, ctx, row->first.id, session_id);
}

}  // namespace internal

// The most recently updated session comes first. An id without sessions gives an empty list, not
// an error.
base::Result<std::vector<std::string>> WorkspaceRepository::sessionIDsOf(const base::Context& ctx,
                                                                         int64_t id) {
  std::vector<std::string> ids;
  auto r =
      db_->Query(ctx, "SELECT id FROM sessions WHERE workspace_id = ? ORDER BY updated_at DESC",
                 {id}, [&](const Row& row) -> base::Result<void> {
                   ids.push_back(row.Text(0));
                   return base::Ok();
                 });
  if (!r) return base::Errorf("database: read workspace account: {}", r.error());
  return ids;
}

// Groups every session in one query, which saves ListWorkspaces a query for each workspace. The
// order by update time carries over into each group: rows (2, c), (1, b), (2, a) give 2 the list
// c, a and 1 the list b.
base::Result<std::map<int64_t, std::vector<std::string>>> WorkspaceRepository::accountsByWorkspace(
    const base::Context& ctx) {
  std::map<int64_t, std::vector<std::string>> out;
  auto r = db_->Query(ctx, "SELECT workspace_id, id FROM sessions ORDER BY updated_at DESC", {},
                      [&](const Row& row) -> base::Result<void> {
                        out[row.Int(0)].push_back(row.Text(1));
                        return base::Ok();
                      });
  if (!r) return base::Errorf("database: list workspace sessions: {}", r.error());
  return out;
}

base::Result<std::vector<standard::Workspace>> WorkspaceRepository::ListWorkspaces(
    const base::Context& ctx) {
  auto rows = db_->QueryAll(
      ctx, std::string("SELECT ") + kWorkspaceColumns + " FROM workspaces ORDER BY id ASC");
  if (!rows) return base::Errorf("database: list workspaces: {}", rows.error());
  std::vector<standard::Workspace> out;
  if (rows->empty()) return out;
  auto accounts = accountsByWorkspace(ctx);
  if (!accounts) return accounts.error();
  for (const Row& r : *rows) {
    WorkspaceRow w = ReadWorkspaceRow(r);
    // A workspace without sessions has no entry in the map and gets an empty list. Sessions whose
    // workspace_id matches no row do not show up in the result.
    auto it = accounts->find(w.id);
    out.push_back(ToRecord(w, it == accounts->end() ? std::vector<std::string>{} : it->second));
  }
  return out;
}

// Leaves out the default workspace, whose path is the home directory.
base::Result<std::vector<std::string>> WorkspaceRepository::WorkspacePaths(
    const base::Context& ctx) {
  std::vector<std::string> out;
  auto r = db_->Query(ctx, "SELECT path FROM workspaces WHERE id <> ? ORDER BY id ASC", {0},
                      [&](const Row& row) -> base::Result<void> {
                        out.push_back(row.Text(0));
                        return base::Ok();
                      });
  if (!r) return base::Errorf("database: list workspace paths: {}", r.error());
  return out;
}

base::Result<standard::Workspace> WorkspaceRepository::Workspace(const base::Context& ctx,
                                                                 int64_t id) {
  auto row = FindRow(*db_, ctx, "id = ?", {id});
  if (!row) return base::Errorf("database: read workspace {}: {}", id, row.error());
  if (!*row) return ErrWorkspaceNotFound();
  auto ids = sessionIDsOf(ctx, id);
  if (!ids) return ids.error();
  return ToRecord(**row, std::move(*ids));
}

// A blank path and an unregistered one both end as ErrWorkspaceNotFound, so callers have a single
// case to handle.
base::Result<WorkspaceRow> WorkspaceRepository::rowByPath(const base::Context& ctx,
                                                          std::string_view path) {
  std::string p = CanonicalWorkspacePath(path);
  if (p.empty()) return ErrWorkspaceNotFound();
  auto row = FindRow(*db_, ctx, "path = ?", {p});
  if (!row) return base::Errorf("database: read workspace at {}: {}", p, row.error());
  if (!*row) return ErrWorkspaceNotFound();
  return std::move(**row);
}

base::Result<standard::Workspace> WorkspaceRepository::WorkspaceByPath(const base::Context& ctx,
                                                                       std::string_view path) {
  auto row = ORU_TRY(rowByPath(ctx, path));
  auto ids = sessionIDsOf(ctx, row.id);
  if (!ids) return ids.error();
  return ToRecord(row, std::move(*ids));
}

// Does without the session query that WorkspaceByPath makes, for callers that need just the id and
// the canonical path.
base::Result<WorkspaceRef> WorkspaceRepository::WorkspaceRefByPath(const base::Context& ctx,
                                                                   std::string_view path) {
  auto row = ORU_TRY(rowByPath(ctx, path));
  return WorkspaceRef{row.id, std::move(row.path)};
}

// The inner join drops a session whose workspace row does not exist, so its absence from the map
// means that no workspace was found for it.
base::Result<std::map<std::string, WorkspaceRef>> WorkspaceRepository::SessionWorkspaces(
    const base::Context& ctx) {
  std::map<std::string, WorkspaceRef> out;
  auto r = db_->Query(ctx,
                      "SELECT s.id AS session_id, w.id AS id, w.path AS path FROM sessions s "
                      "JOIN workspaces w ON w.id = s.workspace_id",
                      {}, [&](const Row& row) -> base::Result<void> {
                        out[row.Text(0)] = WorkspaceRef{row.Int(1), row.Text(2)};
                        return base::Ok();
                      });
  if (!r) return base::Errorf("database: read session workspaces: {}", r.error());
  return out;
}

base::Result<WorkspaceForSessionResult> WorkspaceRepository::WorkspaceForSession(
    const base::Context& ctx, std::string_view session_id) {
  if (IsBlank(session_id)) return WorkspaceForSessionResult{};
  auto row = db_->QueryRow(ctx,
                           "SELECT w.id AS id, w.path AS path FROM sessions s JOIN workspaces w "
                           "ON w.id = s.workspace_id WHERE s.id = ?",
                           {session_id});
  if (!row) return base::Errorf("database: read session workspace: {}", row.error());
  WorkspaceForSessionResult out;
  if (*row) {
    out.id = (*row)->Int(0);
    out.path = (*row)->Text(1);
  }
  // Id 0 is a real workspace, so the id alone cannot tell a match from no match. A session in the
  // default workspace with path "/srv/u" is found through its path, while a session without a row
  // leaves id 0 and an empty path and is not found.
  out.found = out.id != 0 || !out.path.empty();
  return out;
}

// Picks the directory a session works in. An empty or unknown session id falls to the default
// workspace, and the chosen workspace must have a directory that exists now.
base::Result<WorkspaceScopeResult> WorkspaceRepository::Scope(const base::Context& ctx,
                                                              std::string_view session_id) {
  int64_t id = 0;
  if (!session_id.empty()) {
    auto row = db_->QueryRow(ctx, "SELECT workspace_id FROM sessions WHERE id = ?", {session_id});
    if (!row) return base::Errorf("database: read session workspace: {}", row.error());
    if (*row) id = (*row)->Int(0);
  }
  auto ws = Workspace(ctx, id);
  // A session can point at a workspace that has no row; it then gets the default one. Other errors
  // are passed on, so that a failed read is not mistaken for a missing workspace and the session
  // sent to the wrong directory. If row 0 is missing too, the caller gets not found.
  if (!ws && ws.error().Is(ErrWorkspaceNotFound())) ws = Workspace(ctx, 0);
  if (!ws) return ws.error();
  if (ws->status == "deleting")
    return base::Errorf("{}: workspace {}", ErrWorkspaceDeleting(), ws->id);
  if (IsBlank(ws->path)) {
    return base::Errorf("{}: workspace {} has no directory", ErrWorkspaceDirectoryMissing(),
                        ws->id);
  }
  if (!IsDir(ws->path)) return base::Errorf("{}: {}", ErrWorkspaceDirectoryMissing(), ws->path);
  return WorkspaceScopeResult{ws->id, ws->path};
}

// The row is copied out of the transaction and used only once that has succeeded. The session ids
// are read afterwards.
base::Result<standard::Workspace> WorkspaceRepository::EnsureDefaultWorkspace(
    const base::Context& ctx) {
  WorkspaceRow row;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto d = internal::ensureDefaultWorkspaceRow(tx, ctx);
    if (!d) return d.error();
    row = *d;
    return base::Ok();
  });
  if (!r) return r.error();
  auto ids = sessionIDsOf(ctx, 0);
  if (!ids) return ids.error();
  return ToRecord(row, std::move(*ids));
}

base::Result<std::pair<standard::Workspace, bool>> WorkspaceRepository::EnsureWorkspace(
    const base::Context& ctx, std::string_view path) {
  std::string p = CanonicalWorkspacePath(path);
  if (p.empty()) return base::Error::New("database: workspace path is empty");
  // Checked before the transaction, so a missing directory leaves no new row behind. It applies to
  // registered paths too: a workspace whose folder has gone is reported as missing, not returned.
  if (!IsDir(p)) return base::Errorf("{}: {}", ErrWorkspaceDirectoryMissing(), p);
  WorkspaceRow row;
  bool created = false;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto ensured = internal::ensureWorkspaceRow(tx, ctx, p);
    if (!ensured) return ensured.error();
    row = ensured->first;
    created = ensured->second;
    // Runs for existing workspaces as well as new ones, so sessions recorded since the last call
    // are picked up. Being in the same transaction as the insert, a failure here fails the whole
    // call.
    return internal::attachRecordedSessions(tx, ctx, row.id, p);
  });
  if (!r) return r.error();
  auto ids = sessionIDsOf(ctx, row.id);
  if (!ids) return ids.error();
  return std::make_pair(ToRecord(row, std::move(*ids)), created);
}

// One transaction spans creating the workspace and binding the session to it.
base::Result<void> WorkspaceRepository::RememberSessionWorkspace(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view path) {
  return db_->Transaction(ctx, [&](Handle& tx) {
    return internal::rememberWorkspaceForSession(tx, ctx, session_id, path);
  });
}

// Decides whether a workspace may take a session, and hands back its row. The default one is
// refused before the database is read; then come not found, being deleted, no path, and a path
// that is not a directory, so the caller gets the first reason that applies.
base::Result<WorkspaceRow> WorkspaceRepository::workspaceForNewSession(const base::Context& ctx,
                                                                       int64_t id) {
  if (id == 0) {
    return base::Errorf("{}: the default workspace is the user's home",
                        ErrWorkspaceCannotHostNewSessions());
  }
  auto row = FindRow(*db_, ctx, "id = ?", {id});
  if (!row) return base::Errorf("database: read workspace {}: {}", id, row.error());
  if (!*row) return ErrWorkspaceNotFound();
  const WorkspaceRow& w = **row;
  if (w.status == "deleting") return base::Errorf("{}: workspace {}", ErrWorkspaceDeleting(), id);
  if (IsBlank(w.path)) {
    return base::Errorf("{}: workspace {} has no directory", ErrWorkspaceDirectoryMissing(), id);
  }
  if (!IsDir(w.path)) return base::Errorf("{}: {}", ErrWorkspaceDirectoryMissing(), w.path);
  return w;
}

base::Result<void> WorkspaceRepository::CheckWorkspaceForNewSession(const base::Context& ctx,
                                                                    int64_t id) {
  auto r = workspaceForNewSession(ctx, id);
  if (!r) return r.error();
  return base::Ok();
}

// Replaces whatever binding the session had. SQLite counts rows matched by an UPDATE even when the
// value stays the same, so binding again to the same workspace succeeds and a count of 0 means
// that the session does not exist.
base::Result<void> WorkspaceRepository::BindSession(const base::Context& ctx,
                                                    std::string_view session_id, int64_t id) {
  if (auto c = workspaceForNewSession(ctx, id); !c) return c.error();
  auto r = db_->Exec(ctx, "UPDATE sessions SET workspace_id = ? WHERE id = ?", {id, session_id});
  if (!r) return base::Errorf("database: bind session {}: {}", session_id, r.error());
  if (r->rows_affected == 0) return base::Errorf("database: session {} not found", session_id);
  return base::Ok();
}

// The title is stored trimmed, and a blank one is refused before anything is written. The record
// returned is read back after the update, so it carries the new updated_at.
base::Result<standard::Workspace> WorkspaceRepository::RenameWorkspace(const base::Context& ctx,
                                                                       int64_t id,
                                                                       std::string_view title) {
  std::string t(base::ascii::TrimSpace(title));
  if (t.empty()) return base::Error::New("database: workspace title is empty");
  auto r = db_->Exec(ctx, "UPDATE workspaces SET title = ?, updated_at = ? WHERE id = ?",
                     {t, nowUTC(), id});
  if (!r) return base::Errorf("database: rename workspace {}: {}", id, r.error());
  if (r->rows_affected == 0) return ErrWorkspaceNotFound();
  return Workspace(ctx, id);
}

// Folding also moves updated_at, as a rename does. An id that matches no row shows up as a count
// of 0.
base::Result<standard::Workspace> WorkspaceRepository::SetWorkspaceCollapsed(
    const base::Context& ctx, int64_t id, bool collapsed) {
  auto r = db_->Exec(ctx, "UPDATE workspaces SET collapsed = ?, updated_at = ? WHERE id = ?",
                     {collapsed, nowUTC(), id});
  if (!r) return base::Errorf("database: fold workspace {}: {}", id, r.error());
  if (r->rows_affected == 0) return ErrWorkspaceNotFound();
  return Workspace(ctx, id);
}

// Removes the workspace and its sessions from the database within one transaction; the directory
// on disk is not touched. Row 0 is refused because unbound sessions and the fallback in Scope rely
// on it.
base::Result<void> WorkspaceRepository::DeleteWorkspace(const base::Context& ctx, int64_t id) {
  if (id == 0) return base::Error::New("database: the default workspace cannot be deleted");
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto row = FindRow(tx, ctx, "id = ?", {id});
    if (!row) return base::Errorf("database: read workspace {}: {}", id, row.error());
    if (!*row) return ErrWorkspaceNotFound();
    auto mark = tx.Exec(ctx, "UPDATE workspaces SET status = ?, updated_at = ? WHERE id = ?",
                        {"deleting", nowUTC(), id});
    if (!mark) return base::Errorf("database: mark workspace {} deleting: {}", id, mark.error());
    // The dependent tables find their rows through sessions, so the sessions themselves must go
    // after them. Were the sessions of workspace 3 deleted first, this subquery would return
    // nothing and their events and nodes would stay behind.
    const std::string sessions_of = "(SELECT id FROM sessions WHERE workspace_id = ?)";
    for (const char* table : {"events", "branches", "nodes", "session_checkpoints",
                              "session_workspace", "session_search_backlog"}) {
      auto d = tx.Exec(
          ctx, std::string("DELETE FROM ") + table + " WHERE session_id IN " + sessions_of, {id});
      if (!d) return base::Errorf("database: delete {} of workspace {}: {}", table, id, d.error());
    }
    auto search =
        tx.Exec(ctx, "DELETE FROM session_search WHERE session_id IN " + sessions_of, {id});
    if (!search) {
      return base::Errorf("database: delete search rows of workspace {}: {}", id, search.error());
    }
    auto sessions = tx.Exec(ctx, "DELETE FROM sessions WHERE workspace_id = ?", {id});
    if (!sessions) {
      return base::Errorf("database: delete sessions of workspace {}: {}", id, sessions.error());
    }
    // The table is there only if migrateSessionWorkspaceBinding had an account table to rename,
    // and a DELETE that names a missing table would fail the whole transaction.
    auto legacy = ObjectExists(tx, ctx, "table", "workspace_sessions_legacy");
    if (!legacy) return legacy.error();
    if (*legacy) {
      auto d = tx.Exec(ctx, "DELETE FROM workspace_sessions_legacy WHERE workspace_id = ?", {id});
      if (!d) {
        return base::Errorf("database: delete legacy account of workspace {}: {}", id, d.error());
      }
    }
    auto del = tx.Exec(ctx, "DELETE FROM workspaces WHERE id = ?", {id});
    if (!del) return base::Errorf("database: delete workspace {}: {}", id, del.error());
    return base::Ok();
  });
}

// Migrations 11 to 15.
namespace internal {

// With AUTOINCREMENT, SQLite does not hand out the id of a deleted row again, so an old id kept
// somewhere cannot come to mean a newer workspace. The integer type of id is also what
// migrateWorkspaceIntegerIdentity looks for to tell a converted table.
const TableSpec& workspacesTable() {
  static const TableSpec spec{
      "workspaces",
      {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
       {"path", "text"},
       {"title", "text"},
       {"status", "text NOT NULL DEFAULT 'active'"},
       {"collapsed", "numeric NOT NULL DEFAULT false"},
       {"created_at", "datetime"},
       {"updated_at", "datetime"}},
      {},
      {{"idx_workspaces_path", {"path"}, true}, {"idx_workspaces_created_at", {"created_at"}}}};
  return spec;
}

// The account table that held membership before sessions.workspace_id did.
// migrateSessionWorkspaceBinding copies its contents over and renames it.
const TableSpec& workspaceSessionsTable() {
  static const TableSpec spec{"workspace_sessions",
                              {{"workspace_id", "integer"},
                               {"session_id", "text"},
                               {"position", "integer NOT NULL DEFAULT 0"},
                               {"created_at", "datetime"}},
                              {"workspace_id", "session_id"},
                              {{"idx_workspace_sessions_session_id", {"session_id"}, true}}};
  return spec;
}

// Creates both tables, then registers a workspace for each folder recorded against a session.
// Several sessions may share a folder: the first registers it and the others find the existing
// row.
base::Result<void> migrateWorkspaces(Handle& tx) {
  for (const TableSpec* spec : {&workspacesTable(), &workspaceSessionsTable()}) {
    if (auto r = EnsureTable(tx, Bg(), *spec); !r) {
      return base::Errorf("database: workspace schema: {}", r.error());
    }
  }
  auto recorded = tx.QueryAll(
      Bg(), "SELECT session_id, workspace FROM session_workspace WHERE TRIM(workspace) <> ''");
  if (!recorded) return base::Errorf("database: read recorded workspaces: {}", recorded.error());
  // Built on the migration's own handle, so that its reads and writes go through tx and see the
  // tables created above.
  WorkspaceRepository repo(tx);
  for (const Row& row : *recorded) {
    auto r = repo.EnsureWorkspace(Bg(), row.Text(1));
    if (!r && r.error().Is(ErrWorkspaceDirectoryMissing())) {
      // A folder deleted since must not stop start-up; its sessions stay in the default
      // workspace.
      foundation::log::Default().Warn("recorded workspace folder is missing; skipped",
                                      foundation::log::String("component", "database"),
                                      foundation::log::String("session_id", row.Text(0)),
                                      foundation::log::String("path", row.Text(1)));
      continue;
    }
    if (!r) return r.error();
  }
  return base::Ok();
}

// The column is NOT NULL, and SQLite adds such a column to an existing table only when it has a
// default that is not null; the spec supplies false.
base::Result<void> migrateWorkspaceCollapsed(Handle& tx) {
  return EnsureColumn(tx, Bg(), workspacesTable(), "collapsed");
}

// Only the outcome matters here, so the row is dropped. Running it again is harmless, as an
// existing row 0 is reused.
base::Result<void> migrateWorkspaceDefault(Handle& tx) {
  auto r = ensureDefaultWorkspaceRow(tx, Bg());
  if (!r) return r.error();
  return base::Ok();
}

namespace {

// A row as it stood while ids were text. The fields are filled by position from the SELECT in
// migrateWorkspaceIntegerIdentity, so their order must match its column list.
struct LegacyWorkspace {
  std::string id;
  std::string path;
  std::string title;
  bool collapsed = false;
  base::TimePoint created_at = base::ZeroTime();
  base::TimePoint updated_at = base::ZeroTime();
};

}  // namespace

// SQLite cannot change a column's type in place, so the table is rebuilt: read the rows into
// memory, rename the old table, create the new one, insert under new numbers, drop the old table
// and then renumber the accounts.
base::Result<void> migrateWorkspaceIntegerIdentity(Handle& tx) {
  auto type_row =
      tx.QueryRow(Bg(), "SELECT type FROM pragma_table_info('workspaces') WHERE name = 'id'");
  if (!type_row) return base::Errorf("database: inspect workspaces.id: {}", type_row.error());
  std::string type = base::ascii::Upper(*type_row ? (*type_row)->Text(0) : "");
  // A type containing INT, such as integer or bigint, marks a table that is already converted.
  // Then it just makes sure that row 0 exists, which lets the migration run on databases created
  // with the new schema.
  if (type.find("INT") != std::string::npos) {
    auto r = ensureDefaultWorkspaceRow(tx, Bg());
    if (!r) return r.error();
    return base::Ok();
  }

  auto rows = tx.QueryAll(
      Bg(), "SELECT id, path, title, collapsed, created_at, updated_at FROM workspaces");
  if (!rows) return base::Errorf("database: read legacy workspaces: {}", rows.error());
  auto accounts = tx.QueryAll(Bg(), "SELECT workspace_id, session_id FROM workspace_sessions");
  if (!accounts)
    return base::Errorf("database: read legacy workspace accounts: {}", accounts.error());

  const std::string home = DefaultWorkspacePath();
  std::vector<std::string> fold;
  std::optional<LegacyWorkspace> home_row;
  std::vector<LegacyWorkspace> others;
  for (const Row& r : *rows) {
    LegacyWorkspace w{r.Text(0), r.Text(1), r.Text(2), r.Bool(3), r.Time(4), r.Time(5)};
    // Rows fall into three groups. Those with a blank path get no workspace of their own and their
    // sessions go to the default one, the row at the user's home becomes workspace 0, and the rest
    // are numbered from 1.
    if (IsBlank(w.path)) {
      fold.push_back(w.id);
    } else if (!home.empty() && CanonicalWorkspacePath(w.path) == home) {
      home_row = w;
    } else {
      others.push_back(w);
    }
  }
  // New ids follow creation time, so listing by id keeps the old order of creation. The stable
  // sort leaves rows with equal times in the order they were read.
  std::stable_sort(others.begin(), others.end(),
                   [](const LegacyWorkspace& a, const LegacyWorkspace& b) {
                     return a.created_at < b.created_at;
                   });

  if (auto r = tx.Exec(Bg(), "ALTER TABLE workspaces RENAME TO workspaces_legacy_v11"); !r) {
    return base::Errorf("database: park legacy workspaces: {}", r.error());
  }
  // Indexes follow a renamed table but keep their names, and SQLite wants index names to be unique
  // in the database, so the new table could not have its own until these are gone. Names beginning
  // with sqlite_ belong to indexes SQLite made itself, which DROP INDEX refuses.
  auto indexes = tx.QueryAll(Bg(),
                             "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                             "'workspaces_legacy_v11' AND name NOT LIKE 'sqlite_%'");
  if (!indexes) return base::Errorf("database: read legacy workspace indexes: {}", indexes.error());
  for (const Row& r : *indexes) {
    std::string name = r.Text(0);
    if (auto d = tx.Exec(Bg(), "DROP INDEX IF EXISTS " + QuoteIdent(name)); !d) {
      return base::Errorf("database: drop legacy workspace index {}: {}", name, d.error());
    }
  }
  if (auto r = EnsureTable(tx, Bg(), workspacesTable()); !r) {
    return base::Errorf("database: create integer workspace table: {}", r.error());
  }

  const base::TimePoint now = nowUTC();
  const char* insert =
      "INSERT INTO workspaces (id, path, title, collapsed, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  // Maps each old text id to its new number, for moving the account rows once the workspaces are
  // in place.
  std::map<std::string, int64_t> renumbered;
  {
    std::string title = WorkspaceTitleOf(home);
    bool collapsed = false;
    base::TimePoint created = now;
    base::TimePoint updated = now;
    if (home_row) {
      std::string own(base::ascii::TrimSpace(home_row->title));
      if (!own.empty()) title = own;
      collapsed = home_row->collapsed;
      // A missing creation time becomes the time of the migration, and a missing update time
      // becomes the creation time just chosen. The loop below fills gaps the same way.
      created = base::IsZeroTime(home_row->created_at) ? now : home_row->created_at;
      updated = base::IsZeroTime(home_row->updated_at) ? created : home_row->updated_at;
      renumbered[home_row->id] = 0;
    }
    auto r = tx.Exec(Bg(), insert, {0, home, title, collapsed, "active", created, updated});
    if (!r) return base::Errorf("database: register the default workspace: {}", r.error());
  }
  // 0 is taken by the default workspace. With two other rows created at times 10 and 5, the one
  // from 5 becomes 1 and the one from 10 becomes 2.
  int64_t next = 1;
  for (const LegacyWorkspace& w : others) {
    base::TimePoint created = base::IsZeroTime(w.created_at) ? now : w.created_at;
    base::TimePoint updated = base::IsZeroTime(w.updated_at) ? created : w.updated_at;
    auto r =
        tx.Exec(Bg(), insert, {next, w.path, w.title, w.collapsed, "active", created, updated});
    if (!r) return base::Errorf("database: renumber workspace {}: {}", w.path, r.error());
    renumbered[w.id] = next++;
  }
  if (auto r = tx.Exec(Bg(), "DROP TABLE workspaces_legacy_v11"); !r) {
    return base::Errorf("database: drop legacy workspaces: {}", r.error());
  }
  // The accounts still carry the old ids. If the old id "a" was given number 2, the account rows
  // holding "a" now hold 2.
  for (const auto& [old_id, new_id] : renumbered) {
    auto r = tx.Exec(Bg(), "UPDATE workspace_sessions SET workspace_id = ? WHERE workspace_id = ?",
                     {new_id, old_id});
    if (!r) return base::Errorf("database: renumber workspace account: {}", r.error());
  }
  // These ids were left out of the map because their rows were not inserted again, so their
  // accounts are sent to 0 here.
  for (const std::string& old_id : fold) {
    auto r = tx.Exec(Bg(), "UPDATE workspace_sessions SET workspace_id = 0 WHERE workspace_id = ?",
                     {old_id});
    if (!r) return base::Errorf("database: fold the default account: {}", r.error());
  }
  return base::Ok();
}

// Moves membership into sessions. The column has to exist before it can be indexed or filled, and
// the account table is renamed last, after its contents have been copied.
base::Result<void> migrateSessionWorkspaceBinding(Handle& tx) {
  if (auto r = EnsureColumn(tx, Bg(), sessionsTable(), "workspace_id"); !r) {
    return base::Errorf("database: add sessions.workspace_id: {}", r.error());
  }
  auto has_index = ObjectExists(tx, Bg(), "index", "idx_sessions_workspace_id");
  if (!has_index)
    return base::Errorf("database: index sessions.workspace_id: {}", has_index.error());
  if (!*has_index) {
    auto r = tx.Exec(
        Bg(), "CREATE INDEX IF NOT EXISTS idx_sessions_workspace_id ON sessions(workspace_id)");
    if (!r) return base::Errorf("database: index sessions.workspace_id: {}", r.error());
  }
  auto has_accounts = ObjectExists(tx, Bg(), "table", "workspace_sessions");
  if (!has_accounts) return has_accounts.error();
  // Without an account table there is nothing to copy, which is also the case once the rename
  // below has been done.
  if (!*has_accounts) return base::Ok();
  // The cast yields an integer even where the account holds text, so '2' becomes 2. A session
  // without an account gets 0 through COALESCE, and the outer condition leaves sessions that are
  // already bound as they are.
  auto backfill = tx.Exec(
      Bg(),
      "UPDATE sessions SET workspace_id = COALESCE((SELECT CAST(ws.workspace_id AS INTEGER) FROM "
      "workspace_sessions ws WHERE ws.session_id = sessions.id), 0) WHERE workspace_id = 0");
  if (!backfill) {
    return base::Errorf("database: backfill session workspace binding: {}", backfill.error());
  }
  // Renaming keeps the old rows while taking the table out of use under its former name.
  // DeleteWorkspace still clears a workspace's rows from the renamed table.
  if (auto r = tx.Exec(Bg(), "ALTER TABLE workspace_sessions RENAME TO workspace_sessions_legacy");
      !r) {
    return base::Errorf("database: retire the workspace account table: {}", r.error());
  }
  return base::Ok();
}

}  // namespace internal

}  // namespace oru::store::database
