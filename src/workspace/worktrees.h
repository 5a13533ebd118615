// Subagent isolation in git worktrees, on the workspace's side: where a child's worktree goes,
// who may place it outside the workspace, and the merge check before a merge.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/subagent.h"
#include "platform/gitworktree/worktree.h"
#include "workspace/service.h"

namespace oru::workspace {

inline constexpr base::Duration kMergeCheckLimit = std::chrono::minutes(10);

// "worktrees are unavailable": built without a workspace service.
const base::Error& ErrWorktreesUnavailable();

class Worktrees {
 public:
  explicit Worktrees(Service* service) : service(service) {}

  // A worktree of the parent session's workspace repository for the named child.
  base::Result<standard::SubagentIsolation> Create(const base::Context& ctx,
                                                   std::string_view parent_session_id,
                                                   std::string_view name);
  base::Result<bool> Changed(const base::Context& ctx, std::string_view worktree,
                             std::string_view base_commit);
  base::Result<void> Remove(const base::Context& ctx, std::string_view worktree,
                            std::string_view branch);
  // Runs the configured merge check in the child's tree, then merges its branch (the tree's
  // current branch when blank) into the parent folder. The check's output comes back also when
  // it refuses.
  platform::gitworktree::CommandOutput Merge(const base::Context& ctx, std::string_view worktree,
                                             std::string_view branch, std::string_view parent);

 private:
  Service* service;
};

namespace internal {
// Whether folder is root or inside it, by their cleaned text.
base::Result<bool> withinRoot(std::string_view root, std::string_view folder);
}  // namespace internal

}  // namespace oru::workspace
