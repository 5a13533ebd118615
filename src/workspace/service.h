// The workspace service: the one object through which the program reaches the registry of
// workspaces (kept in the database), the per-workspace settings files, the execution policy of
// each workspace and the worktree folders of subagent sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/session.h"
#include "platform/security/policy.h"
#include "store/database/workspace_repository.h"
#include "workspace/settings.h"

namespace oru::workspace {

namespace database = store::database;
namespace security = platform::security;

// "workspace registry is unavailable": the database is not open (yet).
const base::Error& ErrRegistryUnavailable();

// What worktree lookups need of the session store: the runtime projection of one session, read
// through the store's shared read handles (OpenSessionRead, then RuntimeProjection).
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual base::Result<standard::RuntimeProjection> RuntimeProjection(
      const standard::SessionID& id) = 0;
};

// What the composition root supplies. Functions are called at each use, so a dependency built
// later in start-up is seen as soon as it exists.
struct Deps {
  // The database's workspace repository; null until the database is open.
  std::function<database::WorkspaceRepository*()> Workspaces;
  std::shared_ptr<SessionReader> Sessions;
  // A snapshot of the current merged configuration.
  std::function<config::AppConfig()> Config;
  std::string OruHome;
  // The launch workspace's folder.
  std::string WorkspaceDir;
  // The global policy store; null means none.
  std::shared_ptr<security::PolicyStore> SecurityPolicy;
  std::function<standard::ExecutionPolicySnapshot()> UserMaximumPolicy;
  std::string PrivateTemp;
  std::function<std::vector<std::string>()> SearchHosts;                // optional
  std::function<std::vector<std::string>()> SkillReadOnlyPaths;         // optional
  std::function<void(const std::string& path)> AddHotReloadWorkspace;   // optional
  std::function<void(int64_t id)> CloseCodeGraph;                       // required
  std::function<void(const std::string& dir)> RemoveCodeGraphDatabase;  // required
  std::function<void(const std::string& dir)> CloseMCPWorkspace;        // optional
  std::function<void(const std::string& text)> Notify;                  // optional
};

class Worktrees;
class Service;

// Fails with the name of a missing required callback.
base::Result<std::unique_ptr<Service>> NewService(Deps deps);

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- registry ----
  base::Result<std::vector<standard::Workspace>> ListWorkspaces(const base::Context& ctx);
  // The workspace of an existing folder, registered when new (true when created now); its
  // settings file is created when missing and handed to the hot-reload watcher.
  base::Result<std::pair<standard::Workspace, bool>> EnsureWorkspace(const base::Context& ctx,
                                                                     std::string_view folder);
  base::Result<standard::Workspace> EnsureDefaultWorkspace(const base::Context& ctx);
  // The usable workspace of a session; sessions without one belong to the default workspace.
  base::Result<standard::WorkspaceScope> ScopeFor(const base::Context& ctx,
                                                  std::string_view session_id);
  base::Result<standard::Workspace> WorkspaceFor(const base::Context& ctx, int64_t id);
  base::Result<standard::Workspace> WorkspaceByPath(const base::Context& ctx,
                                                    std::string_view folder);
  // The session's workspace folder, or the launch folder when that cannot be found.
  std::string WorkspaceRootFor(std::string_view session_id);
  // Refuses a session that belongs to another registered workspace than the launch one.
  base::Result<void> CheckSessionWorkspace(const base::Context& ctx, std::string_view session_id);
  // Binds a new session to the launch workspace when that folder is registered (not id 0).
  base::Result<void> BindLaunchWorkspace(const base::Context& ctx, std::string_view session_id);
  base::Result<void> CheckWorkspaceForNewSession(const base::Context& ctx, int64_t id);
  base::Result<void> BindSession(const base::Context& ctx, std::string_view session_id, int64_t id);
  base::Result<standard::Workspace> RenameWorkspace(const base::Context& ctx, int64_t id,
                                                    std::string_view title);
  base::Result<standard::Workspace> SetWorkspaceCollapsed(const base::Context& ctx, int64_t id,
                                                          bool collapsed);
  // Deletes the workspace with its sessions, then closes its code graph and MCP servers. The
  // settings folder stays on disk.
  base::Result<void> DeleteWorkspace(const base::Context& ctx, int64_t id);
  // Every bound session; empty without a registry.
  base::Result<std::map<std::string, standard::WorkspaceRef>> SessionWorkspaces(
      const base::Context& ctx);

  // ---- settings ----
  std::string WorkspaceConfigPath(int64_t id) const;
  // Creates the settings file from the user's config.yaml when it is missing.
  base::Result<void> EnsureWorkspaceConfig(int64_t id);
  base::Result<Settings> WorkspaceSettingsFor(int64_t id);
  base::Result<void> SaveWorkspaceSettingsFor(
      int64_t id, const std::optional<standard::ModelRef>& default_model,
      const std::optional<standard::ExecutionPreset>& execution_preset,
      const std::optional<config::ContextConfig>& context,
      const std::optional<config::SkillsConfig>& skills,
      const std::vector<config::HookConfig>& hooks,
      const std::vector<std::string>& workspace_roots);
  // The default model of new sessions in the workspace; none unless it names a model id.
  std::optional<standard::ModelRef> WorkspaceDefaultModel(int64_t id);
  // Stores the preset in the file of the given workspace, or of the launch workspace.
  base::Result<void> PersistWorkspaceExecutionPreset(std::optional<int64_t> id,
                                                     const standard::ExecutionPreset& preset);

  // ---- execution policy ----
  // The workspace's policy, cached per workspace until ForgetWorkspacePolicies.
  standard::ExecutionPolicySnapshot ExecutionPolicyForScope(int64_t id, std::string_view root);
  standard::ExecutionPolicySnapshot ExecutionPolicyForSession(std::string_view session_id);
  standard::ExecutionPolicySnapshot WorkspacePolicyForPath(std::string_view folder);
  // The policy of an explicit preset (the configured one when empty) for one folder; not cached.
  base::Result<standard::ExecutionPolicySnapshot> ExecutionPolicyForDir(
      std::string_view folder, const standard::ExecutionPreset& preset);
  security::ProfileOptions ProfileOptionsForRoots(const std::vector<std::string>& roots);
  // The configuration's sandbox section; none when it is empty.
  std::optional<security::SandboxSettings> SandboxSettings();
  std::vector<std::string> TrustedWorkspaceRoots(const base::Context& ctx);
  standard::ExecutionPreset LaunchWorkspaceExecutionPreset();
  standard::ExecutionPreset ExecutionPresetForSession(std::string_view session_id);
  // The workspace's hooks first, then the configured ones it does not already hold.
  std::vector<config::HookConfig> WorkspaceHooks(std::string_view session_id);
  void ForgetWorkspacePolicies() { forgetWorkspacePolicies(); }

  // ---- worktrees of subagent sessions ----
  void RememberWorktree(std::string_view session_id, std::string_view folder);
  void ForgetWorktree(std::string_view session_id);
  // The remembered folder, else the one in the session's subagent scope, else "".
  std::string WorktreePathFor(std::string_view session_id);
  // The session's workspace id and the folder it works in (its worktree when it has one).
  base::Result<standard::WorkspaceScope> ExecutionScopeFor(std::string_view session_id);

 private:
  friend class Worktrees;
  friend base::Result<std::unique_ptr<Service>> NewService(Deps deps);
  explicit Service(Deps deps) : deps(std::move(deps)) {}

  database::WorkspaceRepository* repository() const;
  config::AppConfig configSnapshot() const;
  standard::ExecutionPolicySnapshot userMaximum() const;
  base::Result<int64_t> workspaceLayerID(std::optional<int64_t> id);
  // WorkspaceByPath's id and path, without reading the workspace's sessions.
  base::Result<standard::WorkspaceRef> workspaceRefByPath(const base::Context& ctx,
                                                          std::string_view folder);
  // The workspace registered at the launch folder, when it has a folder.
  std::optional<standard::WorkspaceRef> launchWorkspace();
  // The preset a workspace's own settings choose, when they may (see policy.cpp).
  std::optional<standard::ExecutionPreset> settingsPreset(const Settings& settings);
  void forgetWorkspacePolicies();

  Deps deps;
  std::mutex policyCacheMu;
  std::map<int64_t, standard::ExecutionPolicySnapshot> policyCache;
  std::mutex worktreeMu;
  std::map<std::string, std::string, std::less<>> worktreesBySession;
};

// The folders of every workspace but the default one, in id order, without blank entries and
// without the program's home folder; nothing when the list cannot be read.
std::vector<std::string> TrustedWorkspaceRootsFrom(const base::Context& ctx,
                                                   database::WorkspaceRepository* repository);

namespace internal {
// Whether folder is one of the roots or lies inside one, by their text.
bool withinAnyRoot(const std::vector<std::string>& roots, std::string_view folder);
// Whether a preset set in a workspace's own file stays within the user-level maximum.
bool presetWithinMaximum(const standard::ExecutionPreset& preset,
                         const standard::ExecutionPolicySnapshot& maximum);
}  // namespace internal

}  // namespace oru::workspace
