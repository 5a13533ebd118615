// Denials that configuration cannot switch off: control and credential files under every root,
// the git folders of the repositories around a workspace, and glob denials expanded into
// existing paths. Profile resolution adds them to every workspace profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru::platform::security {

// Paths to deny for writing under each root, in root order.
std::vector<std::string> MandatoryDenyRoots(const std::vector<std::string>& roots);
// Paths to deny for reading under each root, in root order.
std::vector<std::string> MandatoryDenyReadRoots(const std::vector<std::string>& roots);

struct GitProtectedRoots {
  std::vector<std::string> roots;  // sorted, without duplicates
};
// The git folders (and their common folders) of the repositories holding or inside the roots.
GitProtectedRoots ResolveGitProtectedRoots(const std::vector<std::string>& workspace_roots);

// Existing paths at most max_depth levels below each root that match the pattern.
std::vector<std::string> ExpandGlobDenies(std::string_view pattern,
                                          const std::vector<std::string>& roots, int max_depth);

// Segment-wise glob: "**" spans folders, "*", "?" and "[set]" stay in one element; byte-exact.
bool GlobMatches(std::string_view pattern, std::string_view path);

// Files the host rewrites itself (configuration, MCP lists, grants, rules).
bool IsHostManagedControlFile(std::string_view path);

// The program's own control files under a folder ".oru" (settings a command could use to widen
// its own powers, such as running commands from a project): denied even inside the workspace.
bool IsOruControlDeny(std::string_view path);

// The per-user trust file, where a project is marked trusted; empty when unknown.
std::string TrustFileDeny();

namespace internal {
std::vector<std::string> mandatoryGitDenies(std::string_view root);
std::vector<std::string> oruControlDenies(std::string_view root);
bool isOruHomeRoot(std::string_view root);
bool isTransientTempRoot(std::string_view root);
}  // namespace internal

}  // namespace oru::platform::security
