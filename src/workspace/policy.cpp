#include <algorithm>
#include <cctype>
#include <tuple>

#include "base/ascii.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "workspace/service.h"

namespace oru::workspace {

namespace orupath = foundation::orupath;

namespace {

using base::ascii::Lower;
using base::ascii::TrimSpace;

}  // namespace

namespace internal {

bool withinAnyRoot(const std::vector<std::string>& roots, std::string_view folder) {
  for (const auto& root : roots) {
    if (TrimSpace(root).empty()) continue;
    if (folder == root) return true;
    auto rel = orupath::Rel(root, folder);
    if (!rel) continue;
    if (*rel == ".." || rel->starts_with("../")) continue;
    return true;
  }
  return false;
}

bool presetWithinMaximum(const standard::ExecutionPreset& preset,
                         const standard::ExecutionPolicySnapshot& maximum) {
  // The workspace presets keep the managed sandbox and differ from each other only in the
  // approval policy, which never widens a profile. Full access drops the sandbox, the file
  // system and the network limits at once, so the maximum must have given up all of them.
  if (preset != standard::kExecutionPresetFullAccess) return true;
  const auto& p = maximum.permission_profile;
  return !p.require_managed_sandbox && p.enforcement == standard::kSandboxEnforcementDisabled &&
         p.filesystem.unrestricted && p.network.access == standard::kNetworkAccessUnrestricted;
}

}  // namespace internal

std::vector<std::string> TrustedWorkspaceRootsFrom(const base::Context& ctx,
                                                   database::WorkspaceRepository* repository) {
  std::vector<std::string> out;
  if (!repository) return out;
  auto paths = repository->WorkspacePaths(ctx);
  if (!paths) return out;
  const std::string home = Lower(orupath::Clean(orupath::getPaths().OruHome));
  for (const auto& p : *paths) {
    if (TrimSpace(p).empty()) continue;
    if (Lower(orupath::Clean(p)) == home) continue;
    out.push_back(p);
  }
  return out;
}

standard::ExecutionPolicySnapshot Service::userMaximum() const {
  return deps.UserMaximumPolicy ? deps.UserMaximumPolicy() : standard::ExecutionPolicySnapshot{};
}

std::optional<standard::ExecutionPreset> Service::settingsPreset(const Settings& settings) {
  if (!settings.ExecutionPreset || settings.ExecutionPreset->Empty()) return std::nullopt;
  // A workspace file may narrow the configured preset but never widen past what the user's own
  // configuration allows: it is inherited once and then outlives later changes of the user's
  // preset.
  if (!internal::presetWithinMaximum(*settings.ExecutionPreset, userMaximum())) {
    return std::nullopt;
  }
  return settings.ExecutionPreset;
}

void Service::forgetWorkspacePolicies() {
  std::lock_guard lock(policyCacheMu);
  policyCache.clear();
}

standard::ExecutionPolicySnapshot Service::ExecutionPolicyForScope(int64_t id,
                                                                   std::string_view root_in) {
  if (!deps.SecurityPolicy) return {};
  standard::ExecutionPolicySnapshot global = deps.SecurityPolicy->Load();
  std::string root(root_in);
  if (id == 0) {
    auto launch = launchWorkspace();
    if (!launch) return global;
    id = launch->id;
    root = launch->path;
  }

  std::lock_guard lock(policyCacheMu);
  if (auto it = policyCache.find(id); it != policyCache.end()) return it->second.Clone();

  const config::AppConfig cfg = configSnapshot();
  standard::ExecutionPreset preset = cfg.security.execution_preset;
  std::vector<std::string> roots{root};
  if (auto settings = WorkspaceSettingsFor(id)) {
    if (auto chosen = settingsPreset(*settings)) preset = *chosen;
    const auto maximum = userMaximum();
    for (const auto& entry : settings->WorkspaceRoots) {
      std::string_view trimmed = TrimSpace(entry);
      if (trimmed.empty()) continue;
      std::string path =
          orupath::IsAbs(trimmed) ? orupath::Clean(trimmed) : orupath::Join(root, trimmed);
      if (internal::withinAnyRoot(maximum.permission_profile.filesystem.write_roots, path)) {
        roots.push_back(std::move(path));
      }
    }
  }
  security::ProfileOptions options = ProfileOptionsForRoots(roots);
  auto resolved = security::ResolvePreset(preset, config::CalculateRevision(cfg), options);
  if (!resolved) return global;
  policyCache[id] = resolved->Clone();
  return std::move(*resolved);
}

standard::ExecutionPolicySnapshot Service::ExecutionPolicyForSession(std::string_view session_id) {
  if (!deps.SecurityPolicy) return {};
  if (repository()) {
    auto scope = ScopeFor(base::Context::Background(), session_id);
    if (scope && !scope->root.empty())
      return ExecutionPolicyForScope(scope->workspace_id, scope->root);
  }
  return deps.SecurityPolicy->Load();
}

standard::ExecutionPolicySnapshot Service::WorkspacePolicyForPath(std::string_view folder) {
  if (!deps.SecurityPolicy) return {};
  if (repository() && !TrimSpace(folder).empty()) {
    auto ws = workspaceRefByPath(base::Context::Background(), folder);
    if (ws && !TrimSpace(ws->path).empty()) return ExecutionPolicyForScope(ws->id, ws->path);
  }
  return deps.SecurityPolicy->Load();
}

base::Result<standard::ExecutionPolicySnapshot> Service::ExecutionPolicyForDir(
    std::string_view folder, const standard::ExecutionPreset& preset_in) {
  const config::AppConfig cfg = configSnapshot();
  standard::ExecutionPreset preset = preset_in.Empty() ? cfg.security.execution_preset : preset_in;
  security::ProfileOptions options = ProfileOptionsForRoots({std::string(folder)});
  return security::ResolvePreset(preset, config::CalculateRevision(cfg), options);
}

security::ProfileOptions Service::ProfileOptionsForRoots(const std::vector<std::string>& roots) {
  security::ProfileOptions options;
  options.workspace_roots = roots;
  options.trusted_roots = TrustedWorkspaceRoots(base::Context::Background());
  options.private_temp = deps.PrivateTemp;
  options.home_dir = orupath::getPaths().UserHome;
  if (deps.SearchHosts) options.allowed_network_hosts = deps.SearchHosts();
  if (deps.SkillReadOnlyPaths) options.read_only_paths = deps.SkillReadOnlyPaths();
  options.sandbox = SandboxSettings();
  return options;
}

std::optional<security::SandboxSettings> Service::SandboxSettings() {
  const config::AppConfig cfg = configSnapshot();
  const config::SandboxConfig& sb = cfg.sandbox;
  if (sb.IsZero()) return std::nullopt;
  security::SandboxSettings out;
  out.extra_allowed_domains = sb.allowed_domains;
  out.denied_domains = sb.denied_domains;
  out.denied_resolved_addresses = sb.denied_resolved_addresses;
  out.exclude_domains = sb.exclude_domains;
  for (const auto& [name, mode] : sb.credentials.env_vars) {
    out.credentials[name] = Lower(TrimSpace(mode));
  }
  out.credential_files = sb.credentials.files;
  out.inject_hosts = sb.credentials.inject_hosts;
  out.file_system.denied_paths = sb.filesystem.denied_paths;
  out.fail_if_unavailable = sb.fail_if_unavailable;
  standard::SandboxCompat compat;
  compat.allow_pty = sb.compat.allow_pty.value_or(true);
  compat.allow_local_binding = sb.compat.allow_local_binding;
  compat.allow_unix_sockets = sb.compat.allow_unix_sockets;
  compat.allow_all_unix_sockets = sb.compat.allow_all_unix_sockets;
  compat.extra_mach_services = sb.compat.extra_mach_services;
  compat.allow_apple_events = sb.compat.allow_apple_events;
  out.compat = std::move(compat);
  return out;
}

std::vector<std::string> Service::TrustedWorkspaceRoots(const base::Context& ctx) {
  return TrustedWorkspaceRootsFrom(ctx, repository());
}

standard::ExecutionPreset Service::LaunchWorkspaceExecutionPreset() {
  standard::ExecutionPreset preset = configSnapshot().security.execution_preset;
  auto* repo = repository();
  if (!repo) return preset;
  auto launch = repo->WorkspaceRefByPath(base::Context::Background(), deps.WorkspaceDir);
  if (!launch) return preset;
  auto settings = WorkspaceSettingsFor(launch->id);
  if (!settings) return preset;
  return settingsPreset(*settings).value_or(preset);
}

standard::ExecutionPreset Service::ExecutionPresetForSession(std::string_view session_id) {
  if (!deps.SecurityPolicy) return {};
  standard::ExecutionPreset preset = configSnapshot().security.execution_preset;
  if (!repository()) return preset;
  auto scope = ScopeFor(base::Context::Background(), session_id);
  if (!scope || scope->root.empty()) return preset;
  int64_t id = scope->workspace_id;
  if (id == 0) {
    auto launch = launchWorkspace();
    if (!launch) return preset;
    id = launch->id;
  }
  auto settings = WorkspaceSettingsFor(id);
  if (!settings) return preset;
  return settingsPreset(*settings).value_or(preset);
}

std::vector<config::HookConfig> Service::WorkspaceHooks(std::string_view session_id) {
  std::vector<config::HookConfig> configured = configSnapshot().tools.hooks;
  if (!repository()) return configured;
  auto scope = ScopeFor(base::Context::Background(), session_id);
  if (!scope || scope->root.empty()) return configured;
  auto settings = WorkspaceSettingsFor(scope->workspace_id);
  if (!settings || settings->Hooks.empty()) return configured;
  std::vector<config::HookConfig> out = settings->Hooks;
  // A workspace file inherits the user's hooks when it is created; the same hook listed in both
  // places must still run once per call.
  auto same_run = [](const config::HookConfig& a, const config::HookConfig& b) {
    return std::tie(a.event, a.matcher, a.command) == std::tie(b.event, b.matcher, b.command);
  };
  for (const auto& hook : configured) {
    bool held = std::any_of(settings->Hooks.begin(), settings->Hooks.end(),
                            [&](const config::HookConfig& h) { return same_run(h, hook); });
    if (!held) out.push_back(hook);
  }
  return out;
}

}  // namespace oru::workspace
