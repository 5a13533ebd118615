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

}  // namespace oru::platform::security
