// A "!" line of the terminal UI: the command runs through the sandbox in the workspace folder
// under that folder's policy, its output streamed to the caller's writers.
#include "platform/sandbox/exec_policy.h"
#include "ui/controlplane/facade.h"

namespace oru::ui::controlplane {

namespace {

constexpr base::Duration kDefaultShellTimeout = std::chrono::seconds(120);

}  // namespace

base::Result<void> Facade::ExecuteShell(const base::Context& ctx, const std::string& command,
                                        const tui::ShellWriter& out, const tui::ShellWriter& err) {
  st::SandboxManager* sandbox = app_ ? app_->SandboxMgr() : nullptr;
  if (!sandbox) return base::Error::New("exec service is unavailable");
  const auto cfg = app_->ConfigStateSnapshot().first;
  const std::string dir = app_->WorkspaceRootPath();
  const st::ExecutionPolicySnapshot policy = app_->WorkspacePolicyForPath(dir);
  st::ExecRequest req;
  req.Command = "bash";
  req.Args = {"-c", command};
  req.Dir = dir;
  req.Stdout = out;
  req.Stderr = err;
  req.Timeout = cfg.tools.bash_timeout.count() != 0 ? cfg.tools.bash_timeout : kDefaultShellTimeout;
  req.Risk = st::kRiskHigh;
  req.Effect = st::kToolEffectUnknown;
  req.Requested = platform::sandbox::ShellRequestedPermissions(command);
  st::ExecResult result;
  if (auto run = sandbox->Run(ctx, std::move(req), policy, result); !run) {
    // The sandbox reports a normal non-zero exit as an error too; only that one is recast.
    if (result.ExitCode > 0) return base::Errorf("shell exited with code {}", result.ExitCode);
    return run.error();
  }
  if (result.ExitCode != 0) return base::Errorf("shell exited with code {}", result.ExitCode);
  return base::Ok();
}

}  // namespace oru::ui::controlplane
