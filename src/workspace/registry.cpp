/*
 * Forwards workspace registry calls to a repository that is fetched anew through a callback, so
 * the calls begin to work once the database is open. While the callback yields null, most
 * operations return one shared error; the session checks, the session map and the launch lookups
 * succeed or give an empty result instead. Registering and deleting do more than forward: one also
 * creates a settings file and starts a watch, the other closes code graph and MCP state, and both
 * can drop the cached policies. The launch folder is looked up by path at each use, since it may
 * be registered later.
 */
#include "base/ascii.h"
#include "base/gofmt.h"
#include "workspace/service.h"

namespace oru::workspace {

namespace {

using base::ascii::TrimSpace;

}  // namespace

// Hands out the same static object on each call, so callers can recognise this failure with Is()
// instead of comparing text.
const base::Error& ErrRegistryUnavailable() {
  static const base::Error err = base::Error::Sentinel("workspace registry is unavailable");
  return err;
}

// Checks up front the two callbacks that DeleteWorkspace invokes without a null test; calling an
// empty std::function there would throw. When both are missing, the error names CloseCodeGraph,
// the first one tested.
base::Result<std::unique_ptr<Service>> NewService(Deps deps) {
  if (!deps.CloseCodeGraph) return base::Error::New("workspace: CloseCodeGraph is required");
  if (!deps.RemoveCodeGraphDatabase) {
    return base::Error::New("workspace: RemoveCodeGraphDatabase is required");
  }
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use, hence the plain new.
  return std::unique_ptr<Service>(new Service(std::move(deps)));
}

// The pointer may be null now and valid later, so callers fetch it per operation and test it
// before use instead of keeping it.
database::WorkspaceRepository* Service::repository() const {
  return deps.Workspaces ? deps.Workspaces() : nullptr;
}

config::AppConfig Service::configSnapshot() const {
  return deps.Config ? deps.Config() : config::AppConfig{};
}

base::Result<std::vector<standard::Workspace>> Service::ListWorkspaces(const base::Context& ctx) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->ListWorkspaces(ctx);
}

base::Result<std::pair<standard::Workspace, bool>> Service::EnsureWorkspace(
    const base::Context& ctx, std::string_view folder) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  auto [ws, created] = ORU_TRY(repo->EnsureWorkspace(ctx, folder));
  // A failure here leaves the row registered; calling again repeats this step.
  ORU_TRY(EnsureWorkspaceConfig(ws.id));
  // Runs for known folders as well as new ones, and after the settings step, so the watcher is
  // given a path whose file exists.
  if (deps.AddHotReloadWorkspace) deps.AddHotReloadWorkspace(WorkspaceConfigPath(ws.id));
  // A folder that was already registered leaves the set of workspaces unchanged, so the policy
  // cache can stay.
  if (created) forgetWorkspacePolicies();
  return std::make_pair(std::move(ws), created);
}

base::Result<standard::Workspace> Service::EnsureDefaultWorkspace(const base::Context& ctx) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->EnsureDefaultWorkspace(ctx);
}

base::Result<standard::WorkspaceScope> Service::ScopeFor(const base::Context& ctx,
                                                         std::string_view session_id) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  auto scope = ORU_TRY(repo->Scope(ctx, session_id));
  return standard::WorkspaceScope{scope.id, scope.root};
}

base::Result<standard::Workspace> Service::WorkspaceFor(const base::Context& ctx, int64_t id) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->Workspace(ctx, id);
}

base::Result<standard::Workspace> Service::WorkspaceByPath(const base::Context& ctx,
                                                           std::string_view folder) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->WorkspaceByPath(ctx, folder);
}

base::Result<standard::WorkspaceRef> Service::workspaceRefByPath(const base::Context& ctx,
                                                                 std::string_view folder) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->WorkspaceRefByPath(ctx, folder);
}

// Swallows the error of ScopeFor: a closed registry, a failed lookup and a folder missing from
// disk all end at the launch folder. Callers that must tell these cases apart need ScopeFor
// itself.
std::string Service::WorkspaceRootFor(std::string_view session_id) {
  auto scope = ScopeFor(base::Context::Background(), session_id);
  if (!scope || scope->root.empty()) return deps.WorkspaceDir;
  return scope->root;
}

base::Result<void> Service::CheckSessionWorkspace(const base::Context& ctx,
                                                  std::string_view session_id) {
  auto* repo = repository();
  if (!repo || session_id.empty()) return base::Ok();
  // A failed scope lookup is returned to the caller, whereas a failed launch lookup below lets the
  // session pass, because there is then no launch id to compare with.
  auto scope = ORU_TRY(ScopeFor(ctx, session_id));
  auto launch = repo->WorkspaceRefByPath(ctx, deps.WorkspaceDir);
  if (!launch) return base::Ok();
  if (scope.workspace_id == launch->id) return base::Ok();
  // The label falls back from title to path to this generic text, so the session is still refused
  // when its workspace row cannot be read.
  std::string label = "another workspace";
  if (auto ws = repo->Workspace(ctx, scope.workspace_id)) {
    if (!ws->title.empty()) {
      label = ws->title;
    } else if (!ws->path.empty()) {
      label = ws->path;
    }
  }
  return base::Errorf(
      "session {} belongs to workspace {}; start oru there (oru --workspace "
      "<directory>)",
      session_id, base::Quote(label));
}

base::Result<void> Service::BindLaunchWorkspace(const base::Context& ctx,
                                                std::string_view session_id) {
  auto* repo = repository();
  if (!repo || session_id.empty()) return base::Ok();
  auto launch = repo->WorkspaceRefByPath(ctx, deps.WorkspaceDir);
  // Id 0 is the default workspace, which the repository refuses as a binding target; returning
  // early leaves the session as it is instead of failing.
  if (!launch || launch->id == 0) return base::Ok();
  return BindSession(ctx, session_id, launch->id);
}

base::Result<void> Service::CheckWorkspaceForNewSession(const base::Context& ctx, int64_t id) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->CheckWorkspaceForNewSession(ctx, id);
}

base::Result<void> Service::BindSession(const base::Context& ctx, std::string_view session_id,
                                        int64_t id) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->BindSession(ctx, session_id, id);
}

base::Result<standard::Workspace> Service::RenameWorkspace(const base::Context& ctx, int64_t id,
                                                           std::string_view title) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->RenameWorkspace(ctx, id, title);
}

base::Result<standard::Workspace> Service::SetWorkspaceCollapsed(const base::Context& ctx,
                                                                 int64_t id, bool collapsed) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  return repo->SetWorkspaceCollapsed(ctx, id, collapsed);
}

base::Result<void> Service::DeleteWorkspace(const base::Context& ctx, int64_t id) {
  auto* repo = repository();
  if (!repo) return ErrRegistryUnavailable();
  // The repository refuses the default workspace before it touches anything.
  if (id == 0) return repo->DeleteWorkspace(ctx, id);
  // The path has to be read before the row is deleted, because the callbacks below identify the
  // folder by it.
  std::string folder;
  if (auto ws = repo->Workspace(ctx, id)) folder = ws->path;
  // A refused or failed delete returns here, before a callback has run, so the services of a
  // workspace that still exists stay open.
  ORU_TRY(repo->DeleteWorkspace(ctx, id));
  // The graph is closed by id before its database is removed by folder.
  deps.CloseCodeGraph(id);
  deps.RemoveCodeGraphDatabase(folder);
  if (deps.CloseMCPWorkspace) deps.CloseMCPWorkspace(folder);
  forgetWorkspacePolicies();
  return base::Ok();
}

base::Result<std::map<std::string, standard::WorkspaceRef>> Service::SessionWorkspaces(
    const base::Context& ctx) {
  auto* repo = repository();
  // Having no registry counts as having no bound sessions, so callers get an empty map and not an
  // error.
  if (!repo) return std::map<std::string, standard::WorkspaceRef>{};
  return repo->SessionWorkspaces(ctx);
}

std::optional<standard::WorkspaceRef> Service::launchWorkspace() {
  auto* repo = repository();
  if (!repo) return std::nullopt;
  auto ws = repo->WorkspaceRefByPath(base::Context::Background(), deps.WorkspaceDir);
  // A row with a blank path gives no folder to work with, so it is treated like a folder that is
  // not registered.
  if (!ws || TrimSpace(ws->path).empty()) return std::nullopt;
  return std::move(*ws);
}

}  // namespace oru::workspace
