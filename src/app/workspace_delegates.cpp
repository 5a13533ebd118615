// The App's side of the workspace service: the service, built on first use from the App's own
// services, the methods that forward to it, and the per-session execution-policy overrides
// that front ends set in memory.
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "base/utf8.h"

namespace oru::app {

namespace fs = std::filesystem;

namespace {

// Forwards the App's workspace calls to the workspace service, supplying a background context
// where one is wanted, so these calls carry no cancellation or deadline from the caller. On top of
// that it keeps a preset and a list of extra roots per session, in maps that live only in memory.
// Setters check and store these, and ExecutionPolicyForSession lays them over the workspace's
// policy. UserMaximumPolicy, read under configMu_, bounds the extra roots both when they are
// stored and when a policy is built.
base::Context background() { return base::Context::Background(); }

}  // namespace

// The service's dependencies cannot fail to build (controlplane_accessors.cpp).
workspace::Service& App::workspaceSvc() { return *WorkspaceService(); }

base::Result<std::vector<st::Workspace>> App::ListWorkspaces() {
  return workspaceSvc().ListWorkspaces(background());
}
base::Result<std::pair<st::Workspace, bool>> App::EnsureWorkspace(std::string_view dir) {
  return workspaceSvc().EnsureWorkspace(background(), dir);
}
base::Result<st::Workspace> App::EnsureDefaultWorkspace() {
  return workspaceSvc().EnsureDefaultWorkspace(background());
}
base::Result<st::WorkspaceScope> App::ScopeFor(std::string_view session_id) {
  return workspaceSvc().ScopeFor(background(), session_id);
}
base::Result<st::WorkspaceScope> App::ExecutionScopeFor(std::string_view session_id) {
  return workspaceSvc().ExecutionScopeFor(session_id);
}
base::Result<st::Workspace> App::WorkspaceFor(int64_t id) {
  return workspaceSvc().WorkspaceFor(background(), id);
}
base::Result<st::Workspace> App::WorkspaceByPath(std::string_view dir) {
  return workspaceSvc().WorkspaceByPath(background(), dir);
}
base::Result<void> App::CheckWorkspaceForNewSession(int64_t id) {
  return workspaceSvc().CheckWorkspaceForNewSession(background(), id);
}
base::Result<void> App::BindSession(std::string_view session_id, int64_t id) {
  return workspaceSvc().BindSession(background(), session_id, id);
}
base::Result<st::Workspace> App::RenameWorkspace(int64_t id, std::string_view title) {
  return workspaceSvc().RenameWorkspace(background(), id, title);
}
base::Result<st::Workspace> App::SetWorkspaceCollapsed(int64_t id, bool collapsed) {
  return workspaceSvc().SetWorkspaceCollapsed(background(), id, collapsed);
}
base::Result<void> App::DeleteWorkspace(int64_t id) {
  return workspaceSvc().DeleteWorkspace(background(), id);
}
base::Result<std::map<std::string, st::WorkspaceRef>> App::SessionWorkspaces() {
  return workspaceSvc().SessionWorkspaces(background());
}
std::string App::WorkspaceConfigPath(int64_t id) { return workspaceSvc().WorkspaceConfigPath(id); }
base::Result<void> App::EnsureWorkspaceConfig(int64_t id) {
  return workspaceSvc().EnsureWorkspaceConfig(id);
}
base::Result<workspace::Settings> App::WorkspaceSettingsFor(int64_t id) {
  return workspaceSvc().WorkspaceSettingsFor(id);
}
base::Result<void> App::persistWorkspaceExecutionPreset(std::optional<int64_t> id,
                                                        const st::ExecutionPreset& preset) {
  return workspaceSvc().PersistWorkspaceExecutionPreset(id, preset);
}
std::optional<st::ModelRef> App::WorkspaceDefaultModel(int64_t id) {
  return workspaceSvc().WorkspaceDefaultModel(id);
}
base::Result<st::ExecutionPolicySnapshot> App::ExecutionPolicyForDir(
    std::string_view dir, const st::ExecutionPreset& preset) {
  return workspaceSvc().ExecutionPolicyForDir(dir, preset);
}
// Only the id and the root of scope take part in the lookup.
st::ExecutionPolicySnapshot App::ExecutionPolicyForScope(const st::WorkspaceScope& scope) {
  return workspaceSvc().ExecutionPolicyForScope(scope.workspace_id, scope.root);
}
st::ExecutionPolicySnapshot App::WorkspacePolicyForPath(std::string_view dir) {
  return workspaceSvc().WorkspacePolicyForPath(dir);
}
st::ExecutionPreset App::LaunchWorkspaceExecutionPreset() {
  return workspaceSvc().LaunchWorkspaceExecutionPreset();
}
std::vector<config::HookConfig> App::WorkspaceHooks(std::string_view session_id) {
  return workspaceSvc().WorkspaceHooks(session_id);
}
void App::ForgetWorkspacePolicies() { workspaceSvc().ForgetWorkspacePolicies(); }
std::vector<std::string> App::TrustedWorkspaceRoots() {
  return workspaceSvc().TrustedWorkspaceRoots(background());
}
std::string App::workspaceRootFor(std::string_view session_id) {
  return workspaceSvc().WorkspaceRootFor(session_id);
}
void App::RememberWorktree(std::string_view session_id, std::string_view dir) {
  workspaceSvc().RememberWorktree(session_id, dir);
}
void App::ForgetWorktree(std::string_view session_id) { workspaceSvc().ForgetWorktree(session_id); }

// ---- per-session overrides ----

struct App::sessionPolicyOverrides {
  // Guards both maps: shared for lookups, exclusive for changes.
  std::shared_mutex mu;
  // The transparent comparator lets find take a string_view without building a string. A session
  // with no entry has no override.
  std::map<std::string, st::ExecutionPreset, std::less<>> preset;
  std::map<std::string, std::vector<std::string>, std::less<>> roots;
};

// Built once on first use, even when several threads arrive together. The reference stays valid as
// long as the App holds the pointer.
App::sessionPolicyOverrides& App::sessionPolicyStore() {
  std::call_once(sessionPolicyOnce_,
                 [this] { sessionPolicy_ = std::make_shared<sessionPolicyOverrides>(); });
  return *sessionPolicy_;
}

// An empty preset removes the override, so the session goes back to its workspace's preset. An
// empty session id is ignored.
void App::SetSessionExecutionPreset(std::string_view session_id,
                                    const st::ExecutionPreset& preset) {
  if (session_id.empty()) return;
  auto& s = sessionPolicyStore();
  std::unique_lock lk(s.mu);
  if (preset.Empty()) {
    s.preset.erase(std::string(session_id));
  } else {
    s.preset.insert_or_assign(std::string(session_id), preset);
  }
}

// Hands out a copy made under the lock, so a later change to the map cannot affect the caller.
std::optional<st::ExecutionPreset> App::SessionExecutionPreset(std::string_view session_id) {
  auto& s = sessionPolicyStore();
  std::shared_lock lk(s.mu);
  auto it = s.preset.find(session_id);
  if (it == s.preset.end()) return std::nullopt;
  return it->second;
}

namespace {

// Whether path lies within one of the roots, both with their links resolved.
bool withinAnyRoot(const std::vector<std::string>& roots, const std::string& path) {
  std::error_code ec;
  // canonical resolves links and needs an existing path, so a missing one counts as outside.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const fs::path base = fs::canonical(root, ec);
    // A root that does not exist is passed over; the others can still match.
    if (ec) continue;
    if (base == target) return true;
    // Compares whole path parts, not text. With base /a/b, the target /a/b/c gives "c" and is
    // inside, while /a/bc gives "../bc" and is outside, though it begins with the same letters.
    const fs::path rel = target.lexically_relative(base);
    const std::string r = rel.string();
    // Tests for ".." as a full part, so a folder inside the root named "..x" still counts as
    // inside.
    if (r.empty() || r == ".." || r.starts_with("../")) continue;
    return true;
  }
  return false;
}

}  // namespace

// True when dir may be read or written under the maximum; which of the two is settled later, in
// ExecutionPolicyForSession. The permissions are copied so that configMu_ is free again before the
// file system is touched.
bool App::additionalRootAllowed(const std::string& dir) const {
  st::FileSystemPermissions fsp;
  {
    std::shared_lock lk(configMu_);
    fsp = UserMaximumPolicy.permission_profile.filesystem;
  }
  return fsp.unrestricted || withinAnyRoot(fsp.read_roots, dir) ||
         withinAnyRoot(fsp.write_roots, dir);
}

// Replaces the session's list rather than adding to it. A relative or inaccessible entry fails the
// whole call before the store is touched, so the former list stays. Blank entries and folders
// outside the maximum are left out without an error.
base::Result<void> App::SetSessionAdditionalRoots(std::string_view session_id,
                                                  const std::vector<std::string>& roots) {
  if (session_id.empty()) return base::Ok();
  std::vector<std::string> kept;
  for (const auto& entry : roots) {
    const std::string trimmed(base::utf8::TrimSpace(entry));
    if (trimmed.empty()) continue;
    const fs::path p(trimmed);
    if (!p.is_absolute()) {
      return base::Errorf("additional directory must be absolute: {}", trimmed);
    }
    // Removes ".." by text before links are resolved: /w/link/../b is taken as /w/b wherever link
    // points.
    const std::string cleaned = p.lexically_normal().string();
    std::error_code ec;
    const fs::path resolved = fs::canonical(cleaned, ec);
    if (ec) {
      return base::Errorf("additional directory is not accessible: {}: {}", cleaned,
                          base::Error::New(ec.message()));
    }
    // Stores the resolved path, so what was checked is also what goes into the policy.
    if (additionalRootAllowed(resolved.string())) kept.push_back(resolved.string());
  }
  auto& s = sessionPolicyStore();
  std::unique_lock lk(s.mu);
  // An empty list, or one whose entries were all left out, removes the session's entry.
  if (kept.empty()) {
    s.roots.erase(std::string(session_id));
  } else {
    s.roots.insert_or_assign(std::string(session_id), std::move(kept));
  }
  return base::Ok();
}

void App::ClearSessionAdditionalRoots(std::string_view session_id) {
  auto& s = sessionPolicyStore();
  std::unique_lock lk(s.mu);
  s.roots.erase(std::string(session_id));
}

// An unknown session gives an empty list, the same as one without extra roots.
std::vector<std::string> App::SessionAdditionalRoots(std::string_view session_id) {
  auto& s = sessionPolicyStore();
  std::shared_lock lk(s.mu);
  auto it = s.roots.find(session_id);
  return it == s.roots.end() ? std::vector<std::string>{} : it->second;
}

// Works in layers: the workspace's policy, then the preset override, which replaces it whole, then
// the extra roots. The roots come last because the replacement would discard them.
st::ExecutionPolicySnapshot App::ExecutionPolicyForSession(std::string_view session_id) {
  st::ExecutionPolicySnapshot snapshot = workspaceSvc().ExecutionPolicyForSession(session_id);
  if (auto preset = SessionExecutionPreset(session_id)) {
    // A preset that cannot be resolved is passed over, and the workspace's policy stays.
    if (auto over = ExecutionPolicyForDir(workspaceRootFor(session_id), *preset)) {
      snapshot = std::move(*over);
    }
  }
  const std::vector<std::string> extra = SessionAdditionalRoots(session_id);
  if (extra.empty()) return snapshot;
  st::ExecutionPolicySnapshot copy = snapshot.Clone();
  // The maximum is read afresh here, so narrowing it after the roots were stored takes effect on
  // the next call.
  st::FileSystemPermissions maximum;
  {
    std::shared_lock lk(configMu_);
    maximum = UserMaximumPolicy.permission_profile.filesystem;
  }
  auto& fsp = copy.permission_profile.filesystem;
  for (const auto& root : extra) {
    // Reading and writing are tested apart: a root covered only by the maximum's read roots
    // becomes readable but not writable.
    if (maximum.unrestricted || withinAnyRoot(maximum.read_roots, root)) {
      fsp.read_roots.push_back(root);
    }
    if (maximum.unrestricted || withinAnyRoot(maximum.write_roots, root)) {
      fsp.write_roots.push_back(root);
    }
  }
  return copy;
}

// The session's override comes first; the workspace service is asked only when there is none.
st::ExecutionPreset App::ExecutionPresetForSession(std::string_view session_id) {
  if (auto preset = SessionExecutionPreset(session_id)) return *preset;
  return workspaceSvc().ExecutionPresetForSession(session_id);
}

}  // namespace oru::app
