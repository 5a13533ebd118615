// Snapshots of a git working tree: every changed file with its line counts and a fingerprint of
// its content (Detect), what changed between two snapshots (Diff), and the unified diff of one
// path against HEAD (Patch). Nothing here writes to the repository.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace oru::platform::gitworktree {

// "modified", "added", "deleted", "renamed", "untracked", "conflict"; "reverted" from Diff.
using Status = std::string;

struct File {
  std::string path;  // relative to the top of the working tree, forward slashes
  Status status;
  std::string index_status;
  std::string worktree_status;
  int64_t added = 0;
  int64_t deleted = 0;
  std::string digest;  // content fingerprint, not serialised

  bool operator==(const File&) const = default;
};

struct Snapshot {
  std::string root;
  std::string branch;  // "HEAD" when detached or unreadable
  std::map<std::string, File> files;

  bool Clean() const { return files.empty(); }
};

struct Changes {
  std::string root;
  std::string branch;
  std::vector<File> files;  // sorted by path
  int64_t added = 0;
  int64_t deleted = 0;

  bool Empty() const { return files.empty(); }
};

base::Result<Snapshot> Detect(const base::Context& ctx, std::string_view folder);
Changes Diff(const Snapshot& before, const Snapshot& after);
// The diff of path (absolute, or relative to the top) against HEAD; a limit above zero bounds
// it in bytes.
base::Result<std::string> Patch(const base::Context& ctx, std::string_view folder,
                                std::string_view path, int64_t limit);

void to_json(nlohmann::json& j, const File& v);
void to_json(nlohmann::json& j, const Snapshot& v);
void to_json(nlohmann::json& j, const Changes& v);

namespace internal {
struct statusEntry {
  std::string path;
  std::string x, y;
  Status status;
};
std::vector<statusEntry> parseStatus(std::string_view out);
std::map<std::string, std::pair<int64_t, int64_t>> lineCounts(std::string_view out);
int64_t parseCount(std::string_view s);
std::string bound(std::string text, int64_t limit);
}  // namespace internal

}  // namespace oru::platform::gitworktree
