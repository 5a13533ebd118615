#include <sys/stat.h>

#include "foundation/orupath/path.h"
#include "workspace/service.h"

namespace oru::workspace {

namespace orupath = foundation::orupath;

std::string Service::WorkspaceConfigPath(int64_t id) const {
  return orupath::Join(deps.OruHome, "workspaces", std::to_string(id), "config.yaml");
}

base::Result<void> Service::EnsureWorkspaceConfig(int64_t id) {
  const std::string path = WorkspaceConfigPath(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return base::Ok();
  return InheritSettings(orupath::Join(deps.OruHome, "config.yaml"), path);
}

base::Result<Settings> Service::WorkspaceSettingsFor(int64_t id) {
  return LoadSettings(WorkspaceConfigPath(id));
}

base::Result<void> Service::SaveWorkspaceSettingsFor(
    int64_t id, const std::optional<standard::ModelRef>& default_model,
    const std::optional<standard::ExecutionPreset>& execution_preset,
    const std::optional<config::ContextConfig>& context,
    const std::optional<config::SkillsConfig>& skills, const std::vector<config::HookConfig>& hooks,
    const std::vector<std::string>& workspace_roots) {
  return SaveSettings(WorkspaceConfigPath(id), default_model, execution_preset, context, skills,
                      hooks, workspace_roots);
}

std::optional<standard::ModelRef> Service::WorkspaceDefaultModel(int64_t id) {
  auto settings = WorkspaceSettingsFor(id);
  if (!settings || !settings->DefaultModel || settings->DefaultModel->model_id.Empty()) {
    return std::nullopt;
  }
  return settings->DefaultModel;
}

base::Result<int64_t> Service::workspaceLayerID(std::optional<int64_t> id) {
  const base::Context ctx = base::Context::Background();
  if (id) {
    auto ws = ORU_TRY(WorkspaceFor(ctx, *id));
    return ws.id;
  }
  auto ws = ORU_TRY(workspaceRefByPath(ctx, deps.WorkspaceDir));
  return ws.id;
}

base::Result<void> Service::PersistWorkspaceExecutionPreset(
    std::optional<int64_t> id, const standard::ExecutionPreset& preset) {
  if (!repository()) return base::Ok();
  auto layer = workspaceLayerID(id);
  if (!layer) {
    return base::Errorf("resolve the workspace the execution preset belongs to: {}", layer.error());
  }
  ORU_TRY(EnsureWorkspaceConfig(*layer));
  Settings s = ORU_TRY(WorkspaceSettingsFor(*layer));
  s.ExecutionPreset = preset;
  return SaveWorkspaceSettingsFor(*layer, s.DefaultModel, s.ExecutionPreset, s.Context, s.Skills,
                                  s.Hooks, s.WorkspaceRoots);
}

}  // namespace oru::workspace
