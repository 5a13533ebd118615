// Permissions only shrink as they are handed on: subset checks between policies, a configured
// preset resolved within the user's own maximum, and the permission an MCP server gets.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/standard/policy.h"
#include "platform/security/policy.h"

namespace oru::platform::security {

bool IsPermissionSubset(const PermissionProfile& child, const PermissionProfile& parent);
bool IsExecutionPolicySubset(const ExecutionPolicySnapshot& child,
                             const ExecutionPolicySnapshot& parent);
bool IsApprovalPolicySubset(const ApprovalPolicy& child, const ApprovalPolicy& parent);

// ResolvePreset, then refused unless the result (approval policy included: a project cannot
// switch approvals off) lies within the maximum.
base::Result<ExecutionPolicySnapshot> ResolveWithinUserMaximum(
    const ExecutionPreset& preset, uint64_t revision, const ProfileOptions& options,
    const ExecutionPolicySnapshot& maximum);

PermissionProfile MCPEffectivePermission(const std::vector<std::string>& read_roots,
                                         const std::vector<std::string>& write_roots,
                                         bool needs_network, const PermissionProfile& session,
                                         const PermissionProfile& ceiling);

namespace internal {
int enforcementRank(const foundation::standard::SandboxEnforcement& e);
std::vector<std::string> intersectAllRoots(const std::vector<std::vector<std::string>>& lists);
std::vector<std::string> sortedUnion(const std::vector<std::vector<std::string>>& lists);
}  // namespace internal

}  // namespace oru::platform::security
