#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "foundation/standard/structured_error.h"
#include "store/credentials/sandbox.h"

namespace oru::store::credentials {
namespace {

namespace standard = foundation::standard;
using Clock = std::chrono::steady_clock;

// What the result keeps of each stream; the request's sinks see everything.
constexpr size_t kResultOutputCap = size_t{1} << 20;
// How long output pipes are drained after the program ended, for children that inherited them.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

base::Error StartError(const ExecRequest& req, const base::Error& err) {
  if (!req.Dir.empty()) {
    struct stat st {};
    if (::stat(req.Dir.c_str(), &st) != 0) {
      standard::StructuredError se{standard::kErrorClassPermanent, "process.working_directory",
                                   "working directory not found: " + req.Dir,
                                   standard::kRecoveryPauseUser};
      se.cause = ErrnoError("stat " + req.Dir, errno);
      return se.ToError();
    }
    if (!S_ISDIR(st.st_mode)) {
      standard::StructuredError se{standard::kErrorClassPermanent, "process.working_directory",
                                   "working directory is not a directory: " + req.Dir,
                                   standard::kRecoveryPauseUser};
      return se.ToError();
    }
  }
  return err;
}

base::Error Cancelled() {
  return standard::StructuredError{standard::kErrorClassCancelled, "process.cancelled",
                                   "process was cancelled before completion",
                                   standard::kRecoveryAbort}
      .ToError();
}

class BareSandboxManager final : public SandboxManager {
 public:
  base::Result<void> Run(const base::Context& ctx, ExecRequest req,
                         const standard::ExecutionPolicySnapshot& policy,
                         ExecResult& result) override;
};

base::Result<void> BareSandboxManager::Run(const base::Context& ctx, ExecRequest req,
                                           const standard::ExecutionPolicySnapshot& policy,
                                           ExecResult& result) {
  const auto started = Clock::now();
  result = ExecResult{};
  result.Sandbox = kSandboxNone;
  const auto& profile = policy.permission_profile;
  if (profile.id != standard::kPermissionProfileDangerFullAccess ||
      profile.enforcement != standard::kSandboxEnforcementDisabled) {
    // Judging paths and confining the child is the real sandbox's job.
    return base::Error::New(
        "sandbox: the bare runner only runs unconfined commands under full access");
  }
  if (req.Command.empty()) return base::Error::New("sandbox command is required");
  if (ctx.Done()) return Cancelled();

  base::ProcessSpec spec;
  spec.argv.push_back(req.Command);
  spec.argv.insert(spec.argv.end(), req.Args.begin(), req.Args.end());
  spec.dir = req.Dir;
  spec.stdin_data = req.Stdin;
  spec.env = foundation::standard::SandboxChildEnvironment(req.Env);
  spec.stdout_cap = kResultOutputCap;
  spec.stderr_cap = kResultOutputCap;
  spec.on_stdout = req.Stdout;
  spec.on_stderr = req.Stderr;
  if (req.Timeout > base::Duration::zero()) spec.timeout = req.Timeout;
  spec.drain_after_exit = kDrainAfterExit;
  auto run = base::RunProcess(ctx, spec);
  result.Duration = std::chrono::duration_cast<base::Duration>(Clock::now() - started);
  if (!run) return ctx.Done() ? Cancelled() : StartError(req, run.error());
  result.Stdout = std::move(run->out);
  result.Stderr = std::move(run->err);
  result.ExitCode = run->exit_code;

  if (run->timed_out) {
    return standard::StructuredError{standard::kErrorClassTransient, "process.timeout",
                                     "process timed out after " + base::FormatDuration(req.Timeout),
                                     standard::kRecoveryReturnToModel}
        .ToError();
  }
  if (run->cancelled) return Cancelled();
  if (auto failed = run->ExitError()) return *failed;
  return base::Ok();
}

}  // namespace

std::shared_ptr<SandboxManager> NewBareSandboxManager() {
  return std::make_shared<BareSandboxManager>();
}

}  // namespace oru::store::credentials
