// One-shot commands as jobs of the process service: waited for within a foreground window,
// shown live while the tool waits, handed to the background when the window closes.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/structured_error.h"
#include "platform/process/output.h"
#include "platform/sandbox/exec_policy.h"
#include "tools/bash/internal/shell.h"
#include "tools/spill.h"

namespace oru::tools::bash {

namespace {

// Inclusive: 600000 is accepted and 600001 is refused.
constexpr int64_t kMaxTimeoutMs = 600000;
// The inline limit given to the spill store for finished output, well below the 1048576 bytes of
// kSpoolLimit.
constexpr int64_t kSpillInline = 32768;

// What the job wrote while the tool waited; its beginning and end when it wrote more.
constexpr int64_t kSpoolLimit = int64_t{1} << 20;
using outputSpool = platform::process::LockedBuffer;

// Builds the sink that receives a job's output. The job can outlive the call that started it, so
// the sink shares ownership of the flag and the spool and keeps its own copy of the context.
sd::ByteSink liveOutputWriter(const base::Context& ctx, std::shared_ptr<std::atomic<bool>> active,
                              std::shared_ptr<outputSpool> spool) {
  return [ctx, active = std::move(active), spool = std::move(spool)](std::string_view chunk) {
    // Tested before both writes: once the call is over, a late chunk neither grows the spool nor
    // is reported as live output.
    if (active && !active->load()) return;
    if (spool) spool->Write(chunk);
    sd::ReportToolOutput(ctx, chunk);
  };
}

// Picks how long the call waits: timeout first, then auto_background_after, then 30 seconds. The
// limit on timeout is checked even for background runs, so 700000 is an error there too.
base::Result<base::Duration> foregroundWindow(const Args& a) {
  base::Duration window;
  if (a.timeout >= 1) {
    if (a.timeout > kMaxTimeoutMs) {
      return base::Errorf("timeout must be at most {} milliseconds", kMaxTimeoutMs);
    }
    window = std::chrono::milliseconds(a.timeout);
  } else if (a.auto_background_after != 0) {
    window = std::chrono::seconds(a.auto_background_after);
  } else {
    window = std::chrono::seconds(30);
  }
  // Replaces whichever window was chosen. A background run still waits one second, so a command
  // that ends at once, such as one with a mistyped name, returns its result or error instead of a
  // job id.
  if (a.run_in_background) window = std::chrono::seconds(1);
  return window;
}

// Doubled braces print as single ones, and the index 0 lets the one quoted id fill both calls.
std::string instructionText(const std::string& id) {
  return fmt::format(
      "Read it with BashOutput({{job_id: {0}}}) (set wait: true to block until it finishes). Stop "
      "it with KillBash({{job_id: {0}}}). oru folds a job's result into a turn that is still "
      "running; it does not start a new turn for one, so read the result after your turn ends.",
      base::Quote(id));
}

// Turns a settled job into the reply. The output comes from the spool and only the state from the
// service; failures become errors that carry the same text a success would show.
base::Result<shellResult> finishedOutput(const base::Context& ctx, const ToolContext& tctx,
                                         const sd::SessionID& session, const std::string& id,
                                         const std::string& spooled) {
  ProcessService& svc = *tctx.processes;
  auto read = ORU_TRY(svc.Read(session, id, 0, 0));
  const sd::ProcessState& st = read.state;
  std::string shown = spooled;
  // White space alone counts as no output, so the reply names the command and directory instead.
  if (base::utf8::TrimSpace(spooled).empty()) {
    shown = fmt::format("[no output] command: {}\ncwd: {}", st.command, st.cwd);
  } else if (auto spiller = tctx.SpillStore()) {
    SpillPolicy sp;
    sp.inline_limit = kSpillInline;
    sp.name = "bash_output.log";
    SpillResult sr = spiller->Spill(ctx, session, sp, spooled);
    // When nothing was stored, the whole spooled text stays in the reply.
    if (sr.stored) shown = sr.text;
  }
  // Comes before the exit code test, so a job that was stopped and also has a nonzero code is
  // reported as terminated, not as failed.
  if (st.status == sd::kProcessStatusTerminated) {
    return base::Errorf("command was terminated:\n{}", shown);
  }
  if (st.exit_code && *st.exit_code != 0) {
    return base::Errorf("command failed (exit code {}):\n{}", *st.exit_code, shown);
  }
  // Reached by a failed job that has no exit code, or has 0.
  if (st.status == sd::kProcessStatusFailed) return base::Errorf("command failed:\n{}", shown);
  shellResult r;
  r.text = spooled.empty() ? "[Command finished with exit code 0 and empty output]" : shown;
  r.exitCode = st.exit_code;
  return r;
}

}  // namespace

bool isTimeout(const base::Error& err) {
  const auto* se = sd::AsStructured(err);
  return se != nullptr && se->code == "process.timeout";
}

// Separates the runner's time limit from other endings of the context: a cancelled call is done
// too, but its cause lacks the timeout code, so this returns false.
bool callTimedOut(const base::Context& ctx) {
  if (!ctx.Done()) return false;
  auto cause = ctx.Cause();
  return cause && isTimeout(*cause);
}

base::Result<shellResult> runManaged(const base::Context& ctx, const std::string& cwd,
                                     const ToolContext& tctx, const sd::ToolRequest& request,
                                     const shellSpec& spec, const Args& args,
                                     const sd::ExecutionPolicySnapshot& policy) {
  // Taken before the job starts, so the later query for sandbox violations covers its whole run.
  const base::TimePoint start = base::Now();
  auto spool = std::make_shared<outputSpool>(kSpoolLimit);
  auto active = std::make_shared<std::atomic<bool>>(true);
  // Silences the sinks on each way out, early error returns included, because a job moved to the
  // background keeps writing to them.
  struct clearOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~clearOnExit() { flag->store(false); }
  } guard{active};

  // Resolved before Start, so a refused timeout launches nothing.
  const base::Duration window = ORU_TRY(foregroundWindow(args));
  ProcessService& svc = *tctx.processes;
  const sd::SessionID& session = request.session_id;

  ProcessService::StartRequest req;
  req.session_id = session;
  req.turn_id = request.turn_id;
  req.command = args.command;
  req.cwd = cwd;
  req.policy = policy;
  req.requested = platform::sandbox::ShellRequestedPermissions(args.command);
  req.foreground = !args.run_in_background;
  req.shell = spec.executable;
  req.shell_args = spec.args;
  // Both streams share one spool, so their chunks are kept in the order they arrive.
  req.live_stdout = liveOutputWriter(ctx, active, spool);
  req.live_stderr = liveOutputWriter(ctx, active, spool);
  const sd::ProcessState started = ORU_TRY(svc.Start(ctx, std::move(req)));
  const std::string& id = started.id;

  bool settled;
  {
    // The window limits a derived context only. When it closes, ctx itself is still live, which
    // lets the code below tell a job that is merely slow from a call that has ended.
    auto [wctx, cancel] = base::WithTimeout(ctx, window);
    settled = svc.Wait(wctx, session, id);
    cancel();
  }
  const bool time_limit = callTimedOut(ctx);
  // Cancellation stops the job, while the time limit lets it go on in the background. Terminate
  // gets a fresh context because ctx is already done.
  if (!settled && ctx.Done() && !time_limit) {
    (void)svc.Terminate(base::Context::Background(), session,
                        id);  // the cancellation is the answer
    return *ctx.Err();
  }
  // The job may have ended just after the wait gave up; a second look returns its output instead
  // of a job id. If the read fails, the job is treated as still running.
  if (!settled) {
    auto now = svc.Read(session, id, 0, 0);
    settled = now && !sd::Live(now->state.status);
  }
  if (settled) {
    auto out = finishedOutput(ctx, tctx, session, id, spool->Bytes());
    active->store(false);
    // Violations noted since start are appended to a successful result; an error is returned
    // unchanged.
    if (out && tctx.exec_service) {
      std::string fragment = tctx.exec_service->ViolationFragmentSince(start);
      if (!fragment.empty()) out->text += "\n" + fragment + "\n";
    }
    return out;
  }

  const std::string desc(base::utf8::TrimSpace(args.description));
  const std::string suffix = desc.empty() ? "" : " (" + desc + ")";
  shellResult r;
  r.jobID = id;
  r.jobStatus = started.status.String();
  // Tested before run_in_background, so a background call that hits the limit gets this message
  // too.
  if (time_limit) {
    (void)svc.Handoff(session, id);  // answers of Handoff and ArmSettlement do not change the reply
    (void)svc.ArmSettlement(session, id);
    r.text = fmt::format(
        "The tool call reached its own time limit while the command was still running; it has "
        "been moved to the background.{}\n\nJob ID: {}\n\n{}",
        suffix, id, instructionText(id));
    return r;
  }
  // The job was started with foreground false, so there is no Handoff here, unlike the two other
  // paths.
  if (args.run_in_background) {
    (void)svc.ArmSettlement(session, id);
    auto now = svc.Read(session, id, 0, 0);
    // Read afresh because the status from Start may be out of date after the wait. If the read
    // fails, the reply says the job started.
    if (now && now->state.status == sd::kProcessStatusQueued) {
      r.jobStatus = sd::kProcessStatusQueued.String();
      r.text = fmt::format(
          "Background job queued with ID: {}; it starts as soon as one of this session's running "
          "jobs finishes.{}\n\n{}",
          id, suffix, instructionText(id));
    } else {
      r.text = fmt::format("Background job started with ID: {}{}\n\n{}", id, suffix,
                           instructionText(id));
    }
    return r;
  }
  (void)svc.Handoff(session, id);
  (void)svc.ArmSettlement(session, id);
  r.text = fmt::format(
      "The command is still running after {} and has been moved to the background.{}\n\nJob ID: "
      "{}\n\n{}",
      base::FormatDuration(window), suffix, id, instructionText(id));
  return r;
}

}  // namespace oru::tools::bash
