#include "platform/security/subset.h"

#include <algorithm>
#include <set>

#include "foundation/fsstore/fsstore.h"
#include "foundation/standard/structured_error.h"
#include "platform/security/access.h"

namespace oru::platform::security {

namespace standard = foundation::standard;
namespace fsstore = foundation::fsstore;

namespace internal {
namespace {

bool Within(const std::string& root, const std::string& path) {
  auto w = fsstore::IsLexicallyWithin(root, path);
  return w && *w;
}

// The canonical form of each root that has one. Canonical forms cost file-system lookups, so a
// list is resolved once per comparison, not once per path compared with it.
std::vector<std::string> canonicalRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (auto c = canonicalPath(r)) out.push_back(std::move(*c));
  }
  return out;
}

bool withinAnyRoot(const std::vector<std::string>& canonical_roots, const std::string& path) {
  auto c = canonicalPath(path);
  if (!c) return false;
  for (const auto& r : canonical_roots) {
    if (Within(r, *c)) return true;
  }
  return false;
}

bool deniesSubset(const std::vector<std::string>& parent_deny,
                  const std::vector<std::string>& child_roots,
                  const std::vector<std::string>& child_deny) {
  const auto roots = canonicalRoots(child_roots);
  const auto deny = canonicalRoots(child_deny);
  for (const auto& d : parent_deny) {
    if (withinAnyRoot(roots, d) && !withinAnyRoot(deny, d)) return false;
  }
  return true;
}

bool filesystemSubset(const PermissionProfile& c, const PermissionProfile& p) {
  const auto& cf = c.filesystem;
  const auto& pf = p.filesystem;
  if (cf.unrestricted) return pf.unrestricted;
  if (!pf.unrestricted) {
    const auto read = canonicalRoots(pf.read_roots);
    for (const auto& r : cf.read_roots) {
      if (!withinAnyRoot(read, r)) return false;
    }
    const auto write = canonicalRoots(pf.write_roots);
    for (const auto& w : cf.write_roots) {
      if (!withinAnyRoot(write, w)) return false;
    }
  }
  if (!deniesSubset(pf.deny_read_roots, cf.read_roots, cf.deny_read_roots)) return false;
  if (!deniesSubset(pf.deny_write_roots, cf.write_roots, cf.deny_write_roots)) return false;
  // A masked credential file of the parent stays masked for the child.
  for (const auto& m : pf.masked_files) {
    bool kept = std::any_of(cf.masked_files.begin(), cf.masked_files.end(),
                            [&](const auto& x) { return x.path == m.path; });
    if (!kept) return false;
  }
  return true;
}

bool containsAll(const std::vector<std::string>& have, const std::vector<std::string>& need) {
  return std::all_of(need.begin(), need.end(), [&](const std::string& n) {
    return std::find(have.begin(), have.end(), n) != have.end();
  });
}

bool networkSubset(const PermissionProfile& c, const PermissionProfile& p) {
  const auto& cn = c.network;
  const auto& pn = p.network;
  // What the parent refuses or keeps out of interception the child must refuse too.
  if (!containsAll(cn.denied_hosts, pn.denied_hosts) ||
      !containsAll(cn.denied_resolved_addresses, pn.denied_resolved_addresses) ||
      !containsAll(cn.exclude_domains, pn.exclude_domains)) {
    return false;
  }
  if (cn.access == standard::kNetworkAccessUnrestricted) {
    return pn.access == standard::kNetworkAccessUnrestricted;
  }
  if (pn.access == standard::kNetworkAccessUnrestricted) return true;
  return containsAll(pn.allow_hosts, cn.allow_hosts);
}

std::vector<std::string> intersectRootPairs(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
  std::vector<std::string> taken;
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (Within(x, y)) {
        taken.push_back(y);
      } else if (Within(y, x)) {
        taken.push_back(x);
      }
    }
  }
  return sortedUnion({taken});
}

std::vector<std::string> intersectSets(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int enforcementRank(const standard::SandboxEnforcement& e) {
  if (e == standard::kSandboxEnforcementDisabled) return 2;
  if (e == standard::kSandboxEnforcementExternal) return 1;
  return 0;
}

std::vector<std::string> intersectAllRoots(const std::vector<std::vector<std::string>>& lists) {
  if (lists.empty()) return {};
  std::vector<std::string> acc = canonicalRoots(lists[0]);
  for (size_t i = 1; i < lists.size(); ++i) {
    if (acc.empty()) return {};
    acc = intersectRootPairs(acc, canonicalRoots(lists[i]));
  }
  return acc;
}

std::vector<std::string> sortedUnion(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> all;
  for (const auto& l : lists) all.insert(l.begin(), l.end());
  return {all.begin(), all.end()};
}

}  // namespace internal

using namespace internal;

bool IsPermissionSubset(const PermissionProfile& child, const PermissionProfile& parent) {
  if (parent.require_managed_sandbox && !child.require_managed_sandbox) return false;
  if (enforcementRank(child.enforcement) > enforcementRank(parent.enforcement)) return false;
  return filesystemSubset(child, parent) && networkSubset(child, parent);
}

bool IsExecutionPolicySubset(const ExecutionPolicySnapshot& child,
                             const ExecutionPolicySnapshot& parent) {
  internal::CanonicalMemo memo;
  if (!IsPermissionSubset(child.permission_profile, parent.permission_profile)) return false;
  if (child.temporary_grant.network && !parent.temporary_grant.network &&
      parent.permission_profile.network.access != standard::kNetworkAccessUnrestricted) {
    return false;
  }
  for (const auto& r : child.temporary_grant.read_roots) {
    if (!CanRead(r, parent.permission_profile, parent.temporary_grant)) return false;
  }
  for (const auto& w : child.temporary_grant.write_roots) {
    if (!CanWrite(w, parent.permission_profile, parent.temporary_grant)) return false;
  }
  return true;
}

bool IsApprovalPolicySubset(const ApprovalPolicy& child, const ApprovalPolicy& parent) {
  return parent == standard::kApprovalPolicyNever || child == standard::kApprovalPolicyOnRequest;
}

base::Result<ExecutionPolicySnapshot> ResolveWithinUserMaximum(
    const ExecutionPreset& preset, uint64_t revision, const ProfileOptions& options,
    const ExecutionPolicySnapshot& maximum) {
  internal::CanonicalMemo memo;
  ExecutionPolicySnapshot resolved = ORU_TRY(ResolvePreset(preset, revision, options));
  if (IsExecutionPolicySubset(resolved, maximum) &&
      IsApprovalPolicySubset(resolved.approval_policy, maximum.approval_policy)) {
    return resolved;
  }
  return standard::NewStructuredError(
             standard::kErrorClassPermanent, std::string(kCodePermissionDenied),
             "configured execution policy exceeds the user-level maximum permission; workspace "
             "configuration may only narrow it",
             standard::kRecoveryPauseUser)
      .ToError();
}

PermissionProfile MCPEffectivePermission(const std::vector<std::string>& read_roots,
                                         const std::vector<std::string>& write_roots,
                                         bool needs_network, const PermissionProfile& session,
                                         const PermissionProfile& ceiling) {
  PermissionProfile out;
  out.enforcement = enforcementRank(ceiling.enforcement) < enforcementRank(session.enforcement)
                        ? ceiling.enforcement
                        : session.enforcement;
  std::vector<std::vector<std::string>> reads;
  if (!session.filesystem.unrestricted) reads.push_back(session.filesystem.read_roots);
  if (!read_roots.empty()) reads.push_back(read_roots);
  if (!ceiling.filesystem.unrestricted) reads.push_back(ceiling.filesystem.read_roots);
  out.filesystem.read_roots =
      reads.empty() ? std::vector<std::string>{"/"} : intersectAllRoots(reads);
  if (!write_roots.empty()) {
    std::vector<std::vector<std::string>> writes = {write_roots};
    if (!session.filesystem.unrestricted) writes.push_back(session.filesystem.write_roots);
    if (!ceiling.filesystem.unrestricted) writes.push_back(ceiling.filesystem.write_roots);
    out.filesystem.write_roots = intersectAllRoots(writes);
  }
  out.filesystem.deny_read_roots =
      sortedUnion({session.filesystem.deny_read_roots, ceiling.filesystem.deny_read_roots});
  out.filesystem.deny_write_roots =
      sortedUnion({session.filesystem.deny_write_roots, ceiling.filesystem.deny_write_roots});
  auto& n = out.network;
  const bool su = session.network.access == standard::kNetworkAccessUnrestricted;
  const bool cu = ceiling.network.access == standard::kNetworkAccessUnrestricted;
  n.access = standard::kNetworkAccessRestricted;
  if (needs_network) {
    if (su && cu) {
      n.access = standard::kNetworkAccessUnrestricted;
    } else if (su) {
      n.allow_hosts = ceiling.network.allow_hosts;
    } else if (cu) {
      n.allow_hosts = session.network.allow_hosts;
    } else {
      n.allow_hosts = intersectSets(session.network.allow_hosts, ceiling.network.allow_hosts);
    }
  }
  n.denied_hosts = sortedUnion({session.network.denied_hosts, ceiling.network.denied_hosts});
  n.denied_resolved_addresses = sortedUnion(
      {session.network.denied_resolved_addresses, ceiling.network.denied_resolved_addresses});
  n.exclude_domains =
      sortedUnion({session.network.exclude_domains, ceiling.network.exclude_domains});
  out.id = out.filesystem.write_roots.empty() ? standard::PermissionProfileID("read-only")
                                              : standard::kPermissionProfileWorkspace;
  return out;
}

}  // namespace oru::platform::security
