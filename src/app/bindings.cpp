/*
 * Adapts the agent runtime's ports to the sandbox, security and spill services, so the runtime
 * sees just its own types. The policy and spill adapters copy fields one by one into the other
 * side's struct, call the service and copy the answer back, so a field added on one side is lost
 * until it is copied here too. Path checks are forwarded unchanged. A nested tool call goes the
 * other way, back into the runtime, through the tool runner of the request's session.
 */
#include "app/internal/bindings.h"

#include "agent/runtime/runtime.h"
#include "base/gofmt.h"
#include "platform/security/access.h"

namespace oru::app {

// The paths and network flag returned come from the policy's decision, not from the caller's
// request, so callers must go on with what out holds, even where it differs from what they asked
// for.
rt::PreflightDecision execPolicyPort::Evaluate(const sd::RiskLevel& risk,
                                               const sd::ToolEffectClass& effect,
                                               const rt::RequestedPermissions& requested,
                                               const sd::ExecutionPolicySnapshot& policy) const {
  sd::ExecRequest req;
  req.Risk = risk;
  req.Effect = effect;
  req.Requested.ReadPaths = requested.readPaths;
  req.Requested.WritePaths = requested.writePaths;
  req.Requested.Network = requested.network;
  platform::sandbox::PolicyDecision d = policy_.Evaluate(req, policy);
  rt::PreflightDecision out;
  out.decision = d.decision.String();
  out.reason = d.reason;
  out.network = d.requested.Network;
  out.readPaths = d.requested.ReadPaths;
  out.writePaths = d.requested.WritePaths;
  return out;
}

rt::RequestedPermissions execPolicyPort::ShellRequestedPermissions(std::string_view command) const {
  sd::RequestedPermissions p = platform::sandbox::ShellRequestedPermissions(command);
  rt::RequestedPermissions out;
  out.readPaths = std::move(p.ReadPaths);
  out.writePaths = std::move(p.WritePaths);
  out.network = p.Network;
  return out;
}

rt::SpillResult spillerPort::Spill(const base::Context& ctx, const sd::SessionID& session,
                                   std::string_view data, int64_t inlineLimit, int64_t previewSide,
                                   const std::string& name, const std::string& mediaType,
                                   bool force, const std::string& pagingHint) {
  tools::SpillPolicy p;
  p.inline_limit = inlineLimit;
  // The spill policy counts preview bytes in an int, so previewSide must fit in one.
  p.preview_side_bytes = static_cast<int>(previewSide);
  p.name = name;
  p.media_type = mediaType;
  p.force = force;
  p.page_with = pagingHint;
  tools::SpillResult r = spiller_->Spill(ctx, session, p, data);
  rt::SpillResult out;
  out.text = std::move(r.text);
  out.ref = std::move(r.ref);
  out.truncated = r.truncated;
  out.stored = r.stored;
  out.omittedBytes = r.omitted_bytes;
  return out;
}

base::Result<void> securityPathAccess::CanRead(std::string_view path,
                                               const sd::PermissionProfile& profile,
                                               const sd::TemporaryPermissionGrant& grant) {
  return platform::security::CanRead(path, profile, grant);
}

base::Result<void> securityPathAccess::CanWrite(std::string_view path,
                                                const sd::PermissionProfile& profile,
                                                const sd::TemporaryPermissionGrant& grant) {
  return platform::security::CanWrite(path, profile, grant);
}

// The definition parameter goes unused; tool and request carry all the runner is given.
base::Result<sd::ToolResult> nestedCallPort::Run(const base::Context& ctx, sd::Tool& tool,
                                                 const sd::ToolDefinition&,
                                                 const sd::ToolRequest& request) {
  // Looked up on each call through a weak reference: this port does not keep the runtime alive,
  // and a runtime that is unset or already gone gives null and so the error below. Once locked, it
  // stays alive until the call returns.
  std::shared_ptr<rt::Runtime> runtime = runtime_.load().lock();
  std::shared_ptr<rt::ToolRunner> runner =
      runtime ? runtime->ToolRunnerFor(request.session_id) : nullptr;
  // Nothing may run unauthorised: no runner, no call.
  if (!runner)
    return base::Errorf("tool {} was not run: no tool runner serves session {}",
                        base::Quote(request.name), request.session_id.String());
  return runner->RunNested(ctx, tool, request);
}

}  // namespace oru::app
