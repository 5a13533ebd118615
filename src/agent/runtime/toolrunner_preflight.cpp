#include <filesystem>

#include "agent/runtime/rules.h"
#include "agent/runtime/shell_safety.h"
#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {

PreflightDecision preflightTool(const st::ToolCallContent& call, const st::ToolDefinition& def,
                                const st::ExecutionPolicySnapshot& policy,
                                const ExecPolicy* evaluator, bool trustedProject) {
  RequestedPermissions req;
  auto [reads, writes] = callPaths(call);
  req.readPaths = reads;
  req.writePaths = writes;
  if (st::CanonicalToolName(call.name) == "bash") {
    std::string command = shellCommand(call.arguments);
    req = evaluator ? evaluator->ShellRequestedPermissions(command) : RequestedPermissions{};
    if (policy.approval_policy == st::kApprovalPolicyOnRequest && req.Empty()) {
      auto a = readOnlyShell(command, trustedProject);
      if (!a.readOnly) {
        PreflightDecision d;
        d.decision = "ask";
        d.reason = "unknown shell mutation requires approval: " + a.reason;
        return d;
      }
      req.writePaths.insert(req.writePaths.end(), a.redirections.begin(), a.redirections.end());
    }
  }
  const auto& roots = policy.permission_profile.filesystem.write_roots;
  if (!roots.empty()) {
    auto anchor = [&](std::vector<std::string>& paths) {
      for (auto& p : paths)
        if (!std::filesystem::path(p).is_absolute())
          p = (std::filesystem::path(roots[0]) / p).lexically_normal().string();
    };
    anchor(req.readPaths);
    anchor(req.writePaths);
  }
  PreflightDecision d;
  if (evaluator) d = evaluator->Evaluate(def.risk, def.effect, req, policy);
  d.readPaths = req.readPaths;
  d.writePaths = req.writePaths;
  d.network = req.network;
  return d;
}

}  // namespace oru::agent::runtime
