#include "workspace/worktrees.h"

#include "base/ascii.h"
#include "base/gofmt.h"
#include "foundation/orupath/path.h"

namespace oru::workspace {

namespace gitworktree = platform::gitworktree;
namespace orupath = foundation::orupath;

namespace {

using base::ascii::TrimSpace;

}  // namespace

const base::Error& ErrWorktreesUnavailable() {
  static const base::Error err = base::Error::Sentinel("worktrees are unavailable");
  return err;
}

namespace internal {

base::Result<bool> withinRoot(std::string_view root, std::string_view folder) {
  const std::string r = orupath::Clean(root);
  const std::string f = orupath::Clean(folder);
  if (r == f) return true;
  auto rel = ORU_TRY(orupath::Rel(r, f));
  if (rel == "..") return false;
  if (rel.size() > 2 && rel.starts_with("../")) return false;
  return true;
}

}  // namespace internal

void Service::RememberWorktree(std::string_view session_id, std::string_view folder) {
  if (TrimSpace(folder).empty()) return;
  std::lock_guard lock(worktreeMu);
  worktreesBySession[std::string(session_id)] = std::string(folder);
}

void Service::ForgetWorktree(std::string_view session_id) {
  std::lock_guard lock(worktreeMu);
  if (auto it = worktreesBySession.find(session_id); it != worktreesBySession.end()) {
    worktreesBySession.erase(it);
  }
}

std::string Service::WorktreePathFor(std::string_view session_id) {
  {
    std::lock_guard lock(worktreeMu);
    auto it = worktreesBySession.find(session_id);
    if (it != worktreesBySession.end() && !it->second.empty()) return it->second;
  }
  // Not remembered here (a restart, or a child recorded by another process): the session's
  // durable subagent scope knows.
  if (!deps.Sessions) return "";
  auto projection = deps.Sessions->RuntimeProjection(standard::SessionID(session_id));
  if (!projection || !projection->subagent_scope || !projection->subagent_scope->isolation) {
    return "";
  }
  return projection->subagent_scope->isolation->worktree_path;
}

base::Result<standard::WorkspaceScope> Service::ExecutionScopeFor(std::string_view session_id) {
  auto scope = ORU_TRY(ScopeFor(base::Context::Background(), session_id));
  std::string worktree = WorktreePathFor(session_id);
  if (!worktree.empty()) scope.root = std::move(worktree);
  return scope;
}

base::Result<standard::SubagentIsolation> Worktrees::Create(const base::Context& ctx,
                                                            std::string_view parent_session_id,
                                                            std::string_view name) {
  if (!service) return ErrWorktreesUnavailable();
  const std::string parent = service->WorkspaceRootFor(parent_session_id);
  std::string root(TrimSpace(service->configSnapshot().tools.task.worktree_root));
  if (!root.empty()) {
    if (!orupath::IsAbs(root)) root = orupath::Join(parent, root);
    auto inside = internal::withinRoot(parent, root);
    if ((!inside || !*inside) && service->ExecutionPresetForSession(parent_session_id) !=
                                     standard::kExecutionPresetFullAccess) {
      return base::Errorf(
          "tools.task.worktree_root {} is outside the workspace; only a full-access session may "
          "isolate a worktree there",
          base::Quote(root));
    }
  }
  auto wt = ORU_TRY(gitworktree::Create(ctx, parent, root, name));
  standard::SubagentIsolation isolation;
  isolation.mode = standard::kIsolationWorktree;
  isolation.worktree_path = std::move(wt.path);
  isolation.worktree_branch = std::move(wt.branch);
  isolation.base_commit = std::move(wt.base_commit);
  isolation.parent_root = parent;
  return isolation;
}

base::Result<bool> Worktrees::Changed(const base::Context& ctx, std::string_view worktree,
                                      std::string_view base_commit) {
  return gitworktree::Changed(ctx, worktree, base_commit);
}

base::Result<void> Worktrees::Remove(const base::Context& ctx, std::string_view worktree,
                                     std::string_view branch) {
  return gitworktree::Remove(ctx, worktree, branch);
}

gitworktree::CommandOutput Worktrees::Merge(const base::Context& ctx, std::string_view worktree,
                                            std::string_view branch_in, std::string_view parent) {
  if (!service) return {"", ErrWorktreesUnavailable()};
  if (TrimSpace(worktree).empty() || TrimSpace(parent).empty()) {
    return {"", base::Error::New("worktrees: merge requires the child tree and the parent root")};
  }
  std::string branch(branch_in);
  if (TrimSpace(branch).empty()) {
    auto current = gitworktree::Branch(ctx, worktree);
    if (!current) return {"", current.error()};
    branch = *current;
  }
  const std::vector<std::string> check = service->configSnapshot().tools.task.merge_check;
  if (!check.empty()) {
    gitworktree::CommandOutput checked =
        gitworktree::MergeCheck(ctx, worktree, check, kMergeCheckLimit);
    if (checked.error) {
      return {std::move(checked.output),
              base::Errorf("merge check refused {}: {}", branch, *checked.error)};
    }
  }
  if (auto can = gitworktree::CanMerge(ctx, parent, branch); !can) return {"", can.error()};
  auto merged = gitworktree::Merge(ctx, parent, branch);
  if (!merged) return {"", merged.error()};
  return {std::move(*merged), std::nullopt};
}

}  // namespace oru::workspace
