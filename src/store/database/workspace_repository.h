// Workspaces: folders registered under integer ids (0 is the user's home), the binding of
// sessions to them, and their renaming, folding and deletion together with their sessions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "foundation/standard/ids.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

namespace standard = foundation::standard;
using standard::WorkspaceRef;

// "workspace not found"
const base::Error& ErrWorkspaceNotFound();
// "workspace directory is missing"
const base::Error& ErrWorkspaceDirectoryMissing();
// "workspace is being deleted"
const base::Error& ErrWorkspaceDeleting();
// "workspace cannot host new sessions"
const base::Error& ErrWorkspaceCannotHostNewSessions();

// Trimmed, absolute, cleaned, with the links of its longest existing prefix resolved; empty for
// a blank path. Two paths name one workspace exactly when these forms are equal.
std::string CanonicalWorkspacePath(std::string_view path);
// The last element of the path without trailing separators; the path itself when nothing is
// left.
std::string WorkspaceTitleOf(std::string_view path);
// CanonicalWorkspacePath of the user's home folder.
std::string DefaultWorkspacePath();

namespace internal {

// A row of workspaces.
struct WorkspaceRow {
  int64_t id = 0;
  std::string path;
  std::string title;
  std::string status;
  bool collapsed = false;
  base::TimePoint created_at = base::ZeroTime();
  base::TimePoint updated_at = base::ZeroTime();
};

}  // namespace internal

struct WorkspaceScopeResult {
  int64_t id = 0;
  std::string root;
};

struct WorkspaceForSessionResult {
  int64_t id = 0;
  std::string path;
  bool found = false;
};

class WorkspaceRepository {
 public:
  explicit WorkspaceRepository(Handle& db) : db_(&db) {}

  base::Result<std::vector<standard::Workspace>> ListWorkspaces(const base::Context& ctx);
  // The paths of every workspace but 0, id ascending.
  base::Result<std::vector<std::string>> WorkspacePaths(const base::Context& ctx);
  base::Result<standard::Workspace> Workspace(const base::Context& ctx, int64_t id);
  base::Result<standard::Workspace> WorkspaceByPath(const base::Context& ctx,
                                                    std::string_view path);
  // The id and path WorkspaceByPath finds, with its errors, without reading the sessions.
  base::Result<WorkspaceRef> WorkspaceRefByPath(const base::Context& ctx, std::string_view path);
  // The workspace and folder a session works in; unknown sessions and missing workspaces fall
  // back to workspace 0.
  base::Result<WorkspaceScopeResult> Scope(const base::Context& ctx, std::string_view session_id);
  base::Result<standard::Workspace> EnsureDefaultWorkspace(const base::Context& ctx);
  // The workspace of an existing folder, registered when new; true when created now.
  base::Result<std::pair<standard::Workspace, bool>> EnsureWorkspace(const base::Context& ctx,
                                                                     std::string_view path);
  base::Result<void> RememberSessionWorkspace(const base::Context& ctx, std::string_view session_id,
                                              std::string_view path);
  base::Result<void> CheckWorkspaceForNewSession(const base::Context& ctx, int64_t id);
  base::Result<void> BindSession(const base::Context& ctx, std::string_view session_id, int64_t id);
  base::Result<standard::Workspace> RenameWorkspace(const base::Context& ctx, int64_t id,
                                                    std::string_view title);
  base::Result<standard::Workspace> SetWorkspaceCollapsed(const base::Context& ctx, int64_t id,
                                                          bool collapsed);
  base::Result<void> DeleteWorkspace(const base::Context& ctx, int64_t id);
  base::Result<std::map<std::string, WorkspaceRef>> SessionWorkspaces(const base::Context& ctx);
  base::Result<WorkspaceForSessionResult> WorkspaceForSession(const base::Context& ctx,
                                                              std::string_view session_id);

 private:
  base::Result<std::vector<std::string>> sessionIDsOf(const base::Context& ctx, int64_t id);
  base::Result<internal::WorkspaceRow> rowByPath(const base::Context& ctx, std::string_view path);
  base::Result<std::map<int64_t, std::vector<std::string>>> accountsByWorkspace(
      const base::Context& ctx);
  base::Result<internal::WorkspaceRow> workspaceForNewSession(const base::Context& ctx, int64_t id);

  Handle* db_;
};

namespace internal {

base::Result<WorkspaceRow> ensureDefaultWorkspaceRow(Handle& h, const base::Context& ctx);
// The row of a canonical path, inserted when missing; true when created now.
base::Result<std::pair<WorkspaceRow, bool>> ensureWorkspaceRow(Handle& h, const base::Context& ctx,
                                                               const std::string& path);
base::Result<void> attachRecordedSessions(Handle& h, const base::Context& ctx, int64_t id,
                                          const std::string& path);
base::Result<void> attachSession(Handle& h, const base::Context& ctx, int64_t id,
                                 std::string_view session_id);
base::Result<void> rememberWorkspaceForSession(Handle& h, const base::Context& ctx,
                                               std::string_view session_id, std::string_view path);

}  // namespace internal

}  // namespace oru::store::database
