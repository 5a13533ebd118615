#include "tools/context.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "tools/spill.h"

namespace oru::tools {

namespace fsstore = foundation::fsstore;
namespace orupath = foundation::orupath;

std::shared_ptr<Spiller> ToolContext::SpillStore() const {
  if (spill) return spill;
  if (artifact_resolver) return NewSpiller(artifact_resolver);
  if (artifacts) return NewSpiller(FixedArtifactResolver(artifacts));
  return nullptr;
}

std::string ToolContext::RedactString(std::string_view text) const {
  return redactor ? redactor->RedactString(text) : std::string(text);
}

bool ToolContext::AutoResizeEnabled() const {
  return auto_resize_images ? auto_resize_images->load() : true;
}

ToolContext ToolContext::InWorkspace(std::string_view folder) const {
  ToolContext copy = *this;
  std::string_view trimmed = base::ascii::TrimSpace(folder);
  if (!trimmed.empty()) copy.work_dir = std::string(trimmed);
  return copy;
}

int64_t ToolContext::InlineLimit() const {
  return artifact_inline_limit > 0 ? artifact_inline_limit : kDefaultInlineLimit;
}

sd::ExecutionPolicySnapshot ToolContext::Policy(const base::Context& ctx) const {
  if (auto policy = sd::ExecutionPolicyFromContext(ctx)) return std::move(*policy);
  sd::ExecutionPolicySnapshot copy = execution_policy.Clone();
  if (!copy.permission_profile.id.Empty()) return copy;
  std::vector<std::string> roots = workspace_roots;
  if (roots.empty()) roots = {work_dir};
  sd::ExecutionPolicySnapshot def;
  def.permission_profile.id = sd::kPermissionProfileWorkspace;
  def.permission_profile.enforcement = sd::kSandboxEnforcementManaged;
  def.permission_profile.filesystem.read_roots = roots;
  def.permission_profile.filesystem.read_roots.insert(
      def.permission_profile.filesystem.read_roots.end(), read_only_paths.begin(),
      read_only_paths.end());
  def.permission_profile.filesystem.write_roots = roots;
  def.permission_profile.network.access = sd::kNetworkAccessRestricted;
  def.approval_policy = sd::kApprovalPolicyNever;
  return def;
}

base::Result<std::string> ToolContext::absoluteCleanPath(std::string_view path) const {
  std::string joined =
      orupath::IsAbs(path) || work_dir.empty() ? std::string(path) : orupath::Join(work_dir, path);
  return orupath::Abs(orupath::Clean(joined));
}

static base::Error NoPathAccess() {
  return base::Error::New("tools: no path permission check is configured");
}

base::Result<std::string> ToolContext::ResolveReadPath(const base::Context& ctx,
                                                       std::string_view path) const {
  std::string abs = ORU_TRY(absoluteCleanPath(path));
  if (!path_access) return NoPathAccess();
  auto policy = Policy(ctx);
  ORU_TRY(path_access->CanRead(abs, policy.permission_profile, policy.temporary_grant));
  return abs;
}

base::Result<std::string> ToolContext::ResolveWritePath(const base::Context& ctx,
                                                        std::string_view path) const {
  std::string abs = ORU_TRY(absoluteCleanPath(path));
  ORU_TRY(rejectDirectSkillWrite(abs));
  if (!path_access) return NoPathAccess();
  auto policy = Policy(ctx);
  ORU_TRY(path_access->CanWrite(abs, policy.permission_profile, policy.temporary_grant));
  return abs;
}

std::vector<std::string> ToolContext::skillWriteRoots() const {
  std::vector<std::string> roots;
  if (!base::ascii::TrimSpace(work_dir).empty()) {
    for (const char* rel : {".oru/skills", ".pi/skills", ".agents/skills", ".agent/skills"}) {
      roots.push_back(orupath::Join(work_dir, rel));
    }
  }
  const auto& paths = orupath::getPaths();
  if (!paths.SkillsDir.empty()) roots.push_back(paths.SkillsDir);
  if (!paths.UserHome.empty()) {
    for (const char* rel : {".oru/skills", ".pi/agent/skills", ".agents/skills", ".agent/skills"}) {
      roots.push_back(orupath::Join(paths.UserHome, rel));
    }
  }
  return roots;
}

base::Result<void> ToolContext::rejectDirectSkillWrite(std::string_view abs_path) const {
  std::string target = fsstore::ResolveExisting(abs_path);
  for (const auto& root : skillWriteRoots()) {
    auto within = fsstore::IsLexicallyWithin(fsstore::ResolveExisting(root), target);
    if (within && *within) {
      return base::Errorf(
          "refusing to write {} directly: install skills with InstallSkill({{scope: "
          "\"project\"|\"user\", name: <name>, content: <SKILL.md>}} or source: {{...}}) so ORU "
          "admission can review them",
          abs_path);
    }
  }
  return base::Ok();
}

bool withinRoots(const std::vector<std::string>& roots, std::string_view path) {
  std::string target = fsstore::ResolveExisting(path);
  for (const auto& root : roots) {
    if (base::ascii::TrimSpace(root).empty()) continue;
    auto within = fsstore::IsLexicallyWithin(fsstore::ResolveExisting(root), target);
    if (within && *within) return true;
  }
  return false;
}

bool ToolContext::WithinWorkspace(std::string_view path) const {
  if (!workspace_roots.empty()) return withinRoots(workspace_roots, path);
  if (base::ascii::TrimSpace(work_dir).empty()) return false;
  return withinRoots({work_dir}, path);
}

base::Result<void> ToolContext::RequireOutsideWorkspaceApproval(const base::Context& ctx,
                                                                const sd::ToolRequest& request,
                                                                std::string_view raw_path,
                                                                std::string_view abs_path) const {
  auto policy = Policy(ctx);
  if (policy.approval_policy != sd::kApprovalPolicyOnRequest) return base::Ok();
  if (sd::CallApprovedFromContext(ctx)) return base::Ok();
  if (WithinWorkspace(abs_path) || withinRoots(policy.temporary_grant.write_roots, abs_path)) {
    return base::Ok();
  }
  if (!request.approval_func) {
    return base::Errorf(
        "refusing to write {} outside the workspace: no approval channel is available", raw_path);
  }
  std::string_view tool = base::ascii::TrimSpace(request.name);
  std::string body = fmt::format(
      "{} wants to write {}, which is outside the session workspace. Approve only if this path "
      "is intended.",
      tool.empty() ? std::string_view("the tool") : tool, abs_path);
  auto approved = request.approval_func(ctx, "Write outside the workspace?", body);
  if (!approved) {
    return base::Errorf("write outside the workspace: approval failed: {}", approved.error());
  }
  if (!*approved) {
    return base::Errorf("write outside the workspace was not approved: {}", raw_path);
  }
  return base::Ok();
}

}  // namespace oru::tools
