/*
 * Turns a request's folder, paths and network wish into allow, ask or deny, with the first
 * objection found as the reason. Evaluate lets the full-access profile through at once; otherwise
 * it copies the requested permissions, has Refusal test the copy, and lets the approval policy
 * turn an objection into ask or deny. ShellRequestedPermissions stands apart: it derives such
 * permissions from the text of a command line and consults no policy.
 */
#include "platform/sandbox/exec_policy.h"

#include <optional>

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/orupath/orupath.h"
#include "platform/security/access.h"

namespace oru::platform::sandbox {

namespace standard = foundation::standard;
namespace log = foundation::log;

namespace {

// Gives the first objection, or nullopt when there is none: reads first, then writes, then
// network. An unreadable working folder is added to judged, so the caller's decision lists it
// among the read paths.
std::optional<std::string> Refusal(const ExecRequest& req, const ExecutionPolicySnapshot& policy,
                                   RequestedPermissions& judged) {
  const auto& profile = policy.permission_profile;
  const auto& grant = policy.temporary_grant;
  // The folder goes last, so an unreadable path asked for explicitly is reported first: with read
  // path other/x and folder other, the reason speaks of the read path, not the cwd.
  if (!req.Dir.empty() && !security::CanRead(req.Dir, profile, grant)) {
    judged.ReadPaths.push_back(req.Dir);
  }
  for (const auto& p : judged.ReadPaths) {
    if (security::CanRead(p, profile, grant)) continue;
    // Reached only once access has failed, so ".." merely picks the reason here; a path holding it
    // that CanRead accepts passes.
    if (p.find("..") != std::string::npos) return "path traversal denied";
    if (p == req.Dir) return "cwd denied";
    return "read path is outside the permission profile";
  }
  for (const auto& p : judged.WritePaths) {
    if (security::CanWrite(p, profile, grant)) continue;
    if (p.find("..") != std::string::npos) return "path traversal denied";
    return "write path is outside the permission profile";
  }
  // Only a yes or no is known here, not the host. A managed profile with at least one allowed host
  // therefore passes, whatever the destination.
  if (judged.Network && profile.network.access != standard::kNetworkAccessUnrestricted &&
      !grant.network &&
      !(profile.enforcement == standard::kSandboxEnforcementManaged &&
        !profile.network.allow_hosts.empty())) {
    return "network access is restricted";
  }
  return std::nullopt;
}

}  // namespace

PolicyDecision ExecPolicy::Evaluate(const ExecRequest& req,
                                    const ExecutionPolicySnapshot& policy) const {
  const auto& profile = policy.permission_profile;
  // Returns before any check, so even a path such as "/x/../y" is allowed and the working folder
  // is not added to the result.
  if (profile.id == standard::kPermissionProfileDangerFullAccess) {
    return {kDecisionAllow, "", req.Requested};
  }
  RequestedPermissions judged = req.Requested;
  auto reason = Refusal(req, policy, judged);
  if (!reason) return {kDecisionAllow, "", judged};
  if (policy.approval_policy == standard::kApprovalPolicyOnRequest) {
    return {kDecisionAsk, *reason, judged};
  }
  logger_.Warn("process execution denied", log::String("reason", *reason),
               log::Bool("unrestricted", profile.filesystem.unrestricted),
               log::Attr{"read_roots", log::Value::Strings(profile.filesystem.read_roots)},
               log::Attr{"write_roots", log::Value::Strings(profile.filesystem.write_roots)},
               log::Attr{"requested_read_paths", log::Value::Strings(judged.ReadPaths)},
               log::Attr{"requested_write_paths", log::Value::Strings(judged.WritePaths)});
  // The advice is added after logging, so the log keeps the bare reason.
  std::string r = *reason;
  if (policy.approval_policy == standard::kApprovalPolicyNever &&
      profile.id == standard::kPermissionProfileWorkspace) {
    r = fmt::format(
        "{}; this workspace runs the {} preset, which refuses rather than asks. Switch it to {} "
        "to be asked, or {} to allow it",
        r, "auto-approve", "request-approval", "full-access");
  }
  return {kDecisionDeny, r, judged};
}

namespace internal {

bool pathIsAbs(std::string_view t) { return !t.empty() && t[0] == '/'; }

}  // namespace internal

RequestedPermissions ShellRequestedPermissions(std::string_view line) {
  RequestedPermissions out;
  const std::string lower = base::ascii::Lower(line);
  for (const char* frag : {"curl ", "wget ", "git fetch", "git pull", "git push", "git clone",
                           "go mod download", "npm install", "pnpm install", "yarn install"}) {
    if (lower.find(frag) != std::string::npos) out.Network = true;
  }
  // One flag for the whole line: in "cat /a > /b" both paths count as writes.
  const bool writes = lower.find('>') != std::string::npos || lower.starts_with("rm ") ||
                      lower.starts_with("mv ") || lower.starts_with("touch ") ||
                      lower.starts_with("mkdir ");
  for (std::string_view f : base::utf8::Fields(line)) {
    constexpr std::string_view kStrip = "'\";,|&()";
    while (!f.empty() && kStrip.find(f.front()) != std::string_view::npos) f.remove_prefix(1);
    while (!f.empty() && kStrip.find(f.back()) != std::string_view::npos) f.remove_suffix(1);
    // Expanded before the absolute test, which would otherwise drop "~/notes/a" as relative.
    std::string p = f.starts_with('~') ? foundation::orupath::ExpandHome(f) : std::string(f);
    // The root alone is where a search starts ("find / -name x"); the sandbox bounds what it
    // reaches, and asking for all of it would refuse every such search.
    if (!internal::pathIsAbs(p) || p.find_first_not_of('/') == std::string::npos) continue;
    (writes ? out.WritePaths : out.ReadPaths).push_back(std::move(p));
  }
  return out;
}

}  // namespace oru::platform::sandbox
