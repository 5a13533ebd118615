#include "foundation/standard/policy.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

const base::ContextKey<ExecutionPolicySnapshot> kPolicyKey{"execution-policy"};

}  // namespace

base::Context WithExecutionPolicy(const base::Context& ctx, const ExecutionPolicySnapshot& policy) {
  return base::WithValue(ctx, kPolicyKey, policy.Clone());
}

std::optional<ExecutionPolicySnapshot> ExecutionPolicyFromContext(const base::Context& ctx) {
  if (const auto* policy = ctx.Value(kPolicyKey)) return policy->Clone();
  return std::nullopt;
}

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;

namespace {
using jsonutil::PutList;
}  // namespace

void to_json(Json& j, const MaskedFile& v) {
  j = Json{{"path", v.path}};
  if (!v.content.empty()) j["content"] = v.content;
}

void from_json(const Json& j, MaskedFile& v) {
  jsonutil::RequireObject(j, "MaskedFile");
  Get(j, "path", v.path);
  Get(j, "content", v.content);
}

void to_json(Json& j, const FileSystemPermissions& v) {
  j = Json::object();
  PutList(j, "read_roots", v.read_roots);
  PutList(j, "write_roots", v.write_roots);
  PutList(j, "deny_read_roots", v.deny_read_roots);
  PutList(j, "deny_write_roots", v.deny_write_roots);
  if (v.unrestricted) j["unrestricted"] = true;
  if (!v.masked_files.empty()) j["masked_files"] = v.masked_files;
}

void from_json(const Json& j, FileSystemPermissions& v) {
  jsonutil::RequireObject(j, "FileSystemPermissions");
  Get(j, "read_roots", v.read_roots);
  Get(j, "write_roots", v.write_roots);
  Get(j, "deny_read_roots", v.deny_read_roots);
  Get(j, "deny_write_roots", v.deny_write_roots);
  Get(j, "unrestricted", v.unrestricted);
  Get(j, "masked_files", v.masked_files);
}

void to_json(Json& j, const NetworkPermissions& v) {
  j = Json{{"access", v.access}};
  PutList(j, "allow_hosts", v.allow_hosts);
  PutList(j, "denied_hosts", v.denied_hosts);
  PutList(j, "denied_resolved_addresses", v.denied_resolved_addresses);
  PutList(j, "exclude_domains", v.exclude_domains);
}

void from_json(const Json& j, NetworkPermissions& v) {
  jsonutil::RequireObject(j, "NetworkPermissions");
  Get(j, "access", v.access);
  Get(j, "allow_hosts", v.allow_hosts);
  Get(j, "denied_hosts", v.denied_hosts);
  Get(j, "denied_resolved_addresses", v.denied_resolved_addresses);
  Get(j, "exclude_domains", v.exclude_domains);
}

void to_json(Json& j, const SandboxCompat& v) {
  j = Json::object();
  if (v.allow_pty) j["allow_pty"] = true;
  if (v.allow_local_binding) j["allow_local_binding"] = true;
  PutList(j, "allow_unix_sockets", v.allow_unix_sockets);
  if (v.allow_all_unix_sockets) j["allow_all_unix_sockets"] = true;
  if (v.allow_apple_events) j["allow_apple_events"] = true;
  PutList(j, "extra_mach_services", v.extra_mach_services);
}

void from_json(const Json& j, SandboxCompat& v) {
  jsonutil::RequireObject(j, "SandboxCompat");
  Get(j, "allow_pty", v.allow_pty);
  Get(j, "allow_local_binding", v.allow_local_binding);
  Get(j, "allow_unix_sockets", v.allow_unix_sockets);
  Get(j, "allow_all_unix_sockets", v.allow_all_unix_sockets);
  Get(j, "allow_apple_events", v.allow_apple_events);
  Get(j, "extra_mach_services", v.extra_mach_services);
}

void to_json(Json& j, const PermissionProfile& v) {
  j = Json{{"id", v.id}, {"enforcement", v.enforcement}};
  if (v.require_managed_sandbox) j["require_managed_sandbox"] = true;
  j["filesystem"] = v.filesystem;
  j["network"] = v.network;
  j["compat"] = v.compat;
}

void from_json(const Json& j, PermissionProfile& v) {
  jsonutil::RequireObject(j, "PermissionProfile");
  Get(j, "id", v.id);
  Get(j, "enforcement", v.enforcement);
  Get(j, "require_managed_sandbox", v.require_managed_sandbox);
  Get(j, "filesystem", v.filesystem);
  Get(j, "network", v.network);
  Get(j, "compat", v.compat);
}

void to_json(Json& j, const TemporaryPermissionGrant& v) {
  j = Json::object();
  PutList(j, "read_roots", v.read_roots);
  PutList(j, "write_roots", v.write_roots);
  if (v.network) j["network"] = true;
  PutList(j, "network_hosts", v.network_hosts);
}

void from_json(const Json& j, TemporaryPermissionGrant& v) {
  jsonutil::RequireObject(j, "TemporaryPermissionGrant");
  Get(j, "read_roots", v.read_roots);
  Get(j, "write_roots", v.write_roots);
  Get(j, "network", v.network);
  Get(j, "network_hosts", v.network_hosts);
}

void to_json(Json& j, const ExecutionPolicySnapshot& v) {
  j = Json{{"permission_profile", v.permission_profile},
           {"approval_policy", v.approval_policy},
           {"policy_revision", v.policy_revision},
           {"temporary_grant", v.temporary_grant}};
}

void from_json(const Json& j, ExecutionPolicySnapshot& v) {
  jsonutil::RequireObject(j, "ExecutionPolicySnapshot");
  Get(j, "permission_profile", v.permission_profile);
  Get(j, "approval_policy", v.approval_policy);
  Get(j, "policy_revision", v.policy_revision);
  Get(j, "temporary_grant", v.temporary_grant);
}

void to_json(Json& j, const DelegationPolicy& v) {
  j = Json{{"parent_session", v.parent_session},
           {"policy", v.policy},
           {"recorded_at", jsonutil::TimeText(v.recorded_at)}};
}

void from_json(const Json& j, DelegationPolicy& v) {
  jsonutil::RequireObject(j, "DelegationPolicy");
  Get(j, "parent_session", v.parent_session);
  Get(j, "policy", v.policy);
  GetTime(j, "recorded_at", v.recorded_at);
}

}  // namespace oru::foundation::standard
