// Subagent worktrees: a second working tree of the user's repository on a branch of its own,
// later checked, merged back into the parent with a merge commit, and removed. Stateless; every
// call runs its own git processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::platform::gitworktree {

// A created worktree as the caller keeps it.
struct Worktree {
  std::string path;
  std::string branch;
  std::string base_commit;
};

// Output that is returned whether or not the command failed.
struct CommandOutput {
  std::string output;
  std::optional<base::Error> error;
};

// Creates a worktree on a new branch "oru/<name>-<stamp>" from HEAD of the repository holding
// folder, in "<name>-<stamp>" under worktree_root (".oru/worktrees" of the repository's top
// when empty).
base::Result<Worktree> Create(const base::Context& ctx, std::string_view folder,
                              std::string_view worktree_root, std::string_view name);
// Whether the worktree has uncommitted changes or commits since base_commit.
base::Result<bool> Changed(const base::Context& ctx, std::string_view worktree_path,
                           std::string_view base_commit);
// The worktree's current branch; a detached HEAD is an error.
base::Result<std::string> Branch(const base::Context& ctx, std::string_view worktree_path);
// Runs the user's merge check (program and arguments, no shell) in folder, bounded by limit
// when that is at least 1 ns.
CommandOutput MergeCheck(const base::Context& ctx, std::string_view folder,
                         const std::vector<std::string>& command, base::Duration limit);
// Fails when branch would not merge cleanly into the parent's HEAD; touches nothing.
base::Result<void> CanMerge(const base::Context& ctx, std::string_view parent,
                            std::string_view branch);
// Merges branch into the parent with a merge commit; a failed merge is aborted.
base::Result<std::string> Merge(const base::Context& ctx, std::string_view parent,
                                std::string_view branch);
// Drops the worktree and, when given, its branch. A path that is gone is no error.
base::Result<void> Remove(const base::Context& ctx, std::string_view worktree_path,
                          std::string_view branch);

namespace internal {

inline constexpr size_t kMergeCheckOutputLimit = 8192;

// Refuses a blank name and one git could read as an option or that holds white space.
base::Result<void> validateBranch(std::string_view branch);
// Lower case; a to z, 0 to 9, "-" and "_" kept, every other character one "-"; at most 40
// characters; "-" trimmed at both ends; "subagent" when nothing is left.
std::string sanitize(std::string_view name);
// The first 8192 bytes and a truncation note when longer.
std::string boundOutput(std::string output);
// "20060102-150405.000000" of t in UTC.
std::string timeStamp(base::TimePoint t);

}  // namespace internal
}  // namespace oru::platform::gitworktree
