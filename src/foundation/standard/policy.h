// Execution policy: the permission profile, approval policy, revision and temporary grant that
// fix what a session's tools may touch. Always handed on as an independent copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "foundation/standard/ids.h"

namespace oru::foundation::standard {

using ExecutionPreset = TypedString<struct ExecutionPresetTag>;
inline constexpr ExecutionPreset::Literal kExecutionPresetRequestApproval{"request-approval"};
inline constexpr ExecutionPreset::Literal kExecutionPresetAutoApprove{"auto-approve"};
inline constexpr ExecutionPreset::Literal kExecutionPresetFullAccess{"full-access"};

using ApprovalPolicy = TypedString<struct ApprovalPolicyTag>;
inline constexpr ApprovalPolicy::Literal kApprovalPolicyOnRequest{"on-request"};
inline constexpr ApprovalPolicy::Literal kApprovalPolicyNever{"never"};

using PermissionProfileID = TypedString<struct PermissionProfileIDTag>;
inline constexpr PermissionProfileID::Literal kPermissionProfileWorkspace{"workspace"};
inline constexpr PermissionProfileID::Literal kPermissionProfileDangerFullAccess{"danger-full-access"};

// Strictest first: managed, external, disabled.
using SandboxEnforcement = TypedString<struct SandboxEnforcementTag>;
inline constexpr SandboxEnforcement::Literal kSandboxEnforcementManaged{"managed"};
inline constexpr SandboxEnforcement::Literal kSandboxEnforcementExternal{"external"};
inline constexpr SandboxEnforcement::Literal kSandboxEnforcementDisabled{"disabled"};

using NetworkAccess = TypedString<struct NetworkAccessTag>;
inline constexpr NetworkAccess::Literal kNetworkAccessRestricted{"restricted"};
inline constexpr NetworkAccess::Literal kNetworkAccessUnrestricted{"unrestricted"};

// A file whose real content sandboxed commands do not see; they see `content` instead.
struct MaskedFile {
  std::string path;
  std::string content;

  bool operator==(const MaskedFile&) const = default;
};

struct FileSystemPermissions {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::vector<std::string> deny_read_roots;
  std::vector<std::string> deny_write_roots;
  bool unrestricted = false;
  std::vector<MaskedFile> masked_files;

  bool operator==(const FileSystemPermissions&) const = default;
};

struct NetworkPermissions {
  NetworkAccess access;
  std::vector<std::string> allow_hosts;
  std::vector<std::string> denied_hosts;
  std::vector<std::string> denied_resolved_addresses;
  std::vector<std::string> exclude_domains;

  bool operator==(const NetworkPermissions&) const = default;
};

struct SandboxCompat {
  bool allow_pty = false;
  bool allow_local_binding = false;
  std::vector<std::string> allow_unix_sockets;
  bool allow_all_unix_sockets = false;
  bool allow_apple_events = false;
  std::vector<std::string> extra_mach_services;

  bool operator==(const SandboxCompat&) const = default;
};

struct PermissionProfile {
  PermissionProfileID id;
  SandboxEnforcement enforcement;
  bool require_managed_sandbox = false;
  FileSystemPermissions filesystem;
  NetworkPermissions network;
  SandboxCompat compat;

  // Lists are held by value, so a copy shares nothing.
  PermissionProfile Clone() const { return *this; }
  bool operator==(const PermissionProfile&) const = default;
};

struct TemporaryPermissionGrant {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  bool network = false;
  std::vector<std::string> network_hosts;

  bool operator==(const TemporaryPermissionGrant&) const = default;
};

struct ExecutionPolicySnapshot {
  PermissionProfile permission_profile;
  ApprovalPolicy approval_policy;
  uint64_t policy_revision = 0;
  TemporaryPermissionGrant temporary_grant;

  ExecutionPolicySnapshot Clone() const { return *this; }
  bool operator==(const ExecutionPolicySnapshot&) const = default;
};

// The policy a parent session handed to a delegated child.
struct DelegationPolicy {
  SessionID parent_session;
  ExecutionPolicySnapshot policy;
  Time recorded_at = base::ZeroTime();

  bool operator==(const DelegationPolicy&) const = default;
};

// A derived context carrying a copy of the policy.
base::Context WithExecutionPolicy(const base::Context& ctx, const ExecutionPolicySnapshot& policy);
// A copy of the carried policy, if any.
std::optional<ExecutionPolicySnapshot> ExecutionPolicyFromContext(const base::Context& ctx);

void to_json(nlohmann::json& j, const MaskedFile& v);
void from_json(const nlohmann::json& j, MaskedFile& v);
void to_json(nlohmann::json& j, const FileSystemPermissions& v);
void from_json(const nlohmann::json& j, FileSystemPermissions& v);
void to_json(nlohmann::json& j, const NetworkPermissions& v);
void from_json(const nlohmann::json& j, NetworkPermissions& v);
void to_json(nlohmann::json& j, const SandboxCompat& v);
void from_json(const nlohmann::json& j, SandboxCompat& v);
void to_json(nlohmann::json& j, const PermissionProfile& v);
void from_json(const nlohmann::json& j, PermissionProfile& v);
void to_json(nlohmann::json& j, const TemporaryPermissionGrant& v);
void from_json(const nlohmann::json& j, TemporaryPermissionGrant& v);
void to_json(nlohmann::json& j, const ExecutionPolicySnapshot& v);
void from_json(const nlohmann::json& j, ExecutionPolicySnapshot& v);
void to_json(nlohmann::json& j, const DelegationPolicy& v);
void from_json(const nlohmann::json& j, DelegationPolicy& v);

}  // namespace oru::foundation::standard
