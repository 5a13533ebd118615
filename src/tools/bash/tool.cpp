/*
 * Implements the shell tool from argument decoding to the finished result. A call naming a
 * terminal goes to the terminal code; others pass the refusal check, then get a directory and an
 * execution policy, and run either as a managed job or directly through the sandbox service.
 * Checks come before the run, so a rejected call starts nothing. A note about the command, if
 * there is one, is attached to the outcome whether the run succeeded or failed. The tool keeps its
 * context, shell and metadata for its lifetime and works on a context made per call.
 */
#include "tools/bash/tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/receipts.h"
#include "platform/sandbox/exec_policy.h"
#include "platform/sandbox/linux_backend.h"
#include "tools/bash/internal/analysis.h"
#include "tools/bash/internal/shell.h"
#include "tools/bash/services.h"
#include "tools/function_tool.h"
#include "tools/spill.h"

namespace oru::tools::bash {

namespace {

namespace fd = function_detail;

// Ten minutes, in milliseconds. It limits the timeout given in a call; the configured
// tctx.bash_timeout is not checked against it.
constexpr int64_t kMaxTimeoutMs = 600000;
// Inline limit for the spill in directRun, separate from the artifact limit that metaFor puts in
// the metadata.
constexpr int64_t kSpillInline = 32768;

// Builds the text the model reads. The job and terminal paragraphs are added only when their
// service is present, so the model is not told of calls this setup can't serve.
std::string describe(const shellSpec& spec, const ToolContext& tctx) {
  std::string d = spec.description;
  d += " A command that is only one read (cat, head, tail, sed, ls, grep, find) still runs, and "
       "its result carries a reminder naming the dedicated tool to use instead. A command that "
       "deletes or overwrites data waits for approval. If approval denies a command, stop and "
       "report it. Do not rewrite the command to avoid approval.";
  if (tctx.processes) {
    d += " A command that runs longer than its foreground window becomes a job and returns an id. "
         "Read it with BashOutput({job_id: \"<id>\"}) (set wait: true to block until it "
         "finishes). Stop it with KillBash({job_id: \"<id>\"}). These are oru tool calls, not "
         "shell commands. oru delivers a job's result into a turn that is still running, but it "
         "never starts a new turn for one. If your turn ends first, read the result with "
         "BashOutput when you need it; do not promise to report it later. `run_in_background` "
         "queues a job when every slot is busy, and the queued job starts when a slot is free. A "
         "job runs until it finishes, you stop it, or oru exits. You can stop a queued job before "
         "it starts. Do not end a command with `&`.";
  }
  if (tctx.terminals) {
    d += " Terminals use a pty, not a pipe. `bash(terminal: \"new\")` starts one, "
         "`bash(terminal: \"<id>\")` reads output since the last read, and `bash(terminal: "
         "\"list\")` lists them. Use a terminal for interactive commands, long-running servers, or "
         "work that needs `cd` or persistent state. A one-shot command keeps no state. Terminals "
         "live in this session between turns.";
    d += " Here a terminal runs outside the command sandbox, so it needs the full-access execution "
         "preset: under the managed sandbox the terminal manager refuses to start one; use "
         "one-shot commands there.";
  }
  return d;
}

// Declares the cautious values: unknown effect and idempotency, high risk and exclusive
// concurrency, because an arbitrary command line can do anything. RiskForCall can raise the risk
// for a single call.
FunctionMeta metaFor(const shellSpec& spec, const ToolContext& tctx) {
  FunctionMeta m;
  m.id = sd::ToolID("bash");
  m.name = "bash";
  m.description = describe(spec, tctx);
  m.effect = sd::kToolEffectUnknown;
  m.effects = sd::ToolEffectWrite | sd::ToolEffectProcess;
  m.idempotency = sd::kToolIdempotencyUnknown;
  m.output.inline_limit = tctx.artifact_inline_limit;
  m.risk = sd::kRiskHigh;
  m.concurrency = sd::kConcurrencyExclusive;
  return m;
}

// Puts the note after the text with a blank line between, or uses it alone when the text is blank,
// so the reply doesn't open with empty lines.
shellResult withHint(shellResult r, const std::string& note) {
  if (note.empty()) return r;
  if (base::utf8::TrimSpace(r.text).empty()) {
    r.text = note;
  } else {
    r.text += "\n\n" + note;
  }
  return r;
}

// The note follows the original message, and the new error is derived from `err` through WrapAs
// instead of being made from scratch.
base::Error withHintError(const base::Error& err, const std::string& note) {
  if (note.empty()) return err;
  return err.WrapAs(err.Message() + "\n\n" + note);
}

// Applies the note on both outcomes, so a caller can wrap a run without looking at how it ended.
base::Result<shellResult> withNote(base::Result<shellResult> r, const std::string& note) {
  if (!r) return withHintError(r.error(), note);
  return withHint(std::move(*r), note);
}

// Resolves the directory asked for and makes sure it exists before a command is started in it. An
// empty cwd yields the work directory without any check. Error messages show both the given and
// the resolved path, as the two may differ.
base::Result<std::string> workingDirectory(const base::Context& ctx, const ToolContext& tctx,
                                           const std::string& cwd) {
  if (cwd.empty()) return tctx.work_dir;
  std::string resolved = ORU_TRY(tctx.ResolveReadPath(ctx, cwd));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(resolved.c_str(), &st) != 0) {
    return base::Errorf(
        "working directory not found: {} -> {}: {}", cwd, resolved,
        base::Error::New(fmt::format("stat {}: {}", resolved, std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("working directory is not a directory: {} -> {}", cwd, resolved);
  }
  return resolved;
}

// Running outside the sandbox is the user's decision: an approved call, or a policy that is
// not sandboxed anyway.
base::Result<sd::ExecutionPolicySnapshot> callPolicy(const base::Context& ctx,
                                                     const ToolContext& tctx, const Args& args) {
  sd::ExecutionPolicySnapshot policy = tctx.Policy(ctx);
  if (!args.dangerouslyDisableSandbox) return policy;
  // Approval matters only under managed enforcement; any other mode needs no approval to go on.
  // The refusal is an error and not a silent fallback to the sandbox, so the model learns that
  // nothing ran.
  if (policy.permission_profile.enforcement == sd::kSandboxEnforcementManaged &&
      !sd::CallApprovedFromContext(ctx)) {
    return base::Error::New(
        "dangerouslyDisableSandbox was refused and nothing ran: running a command outside the "
        "sandbox needs the user's approval of that call, and this call was not approved. Run the "
        "command inside the sandbox, or ask the user to approve running it unsandboxed.");
  }
  // The change is made on a clone, for this call alone; `policy` keeps its enforcement.
  sd::ExecutionPolicySnapshot copy = policy.Clone();
  copy.permission_profile.enforcement = sd::kSandboxEnforcementDisabled;
  return copy;
}

// The time limit of a direct run, checked before anything runs.
base::Result<base::Duration> syncTimeout(const ToolContext& tctx, const Args& args) {
  base::Duration timeout;
  // A call's own timeout wins, then the configured one, then 120 seconds. So 5000 means five
  // seconds, 0 or a negative number falls through to the defaults, and 600001 is refused, not
  // clamped.
  if (args.timeout >= 1) {
    if (args.timeout > kMaxTimeoutMs) {
      return base::Errorf("timeout must be at most {} milliseconds", kMaxTimeoutMs);
    }
    timeout = std::chrono::milliseconds(args.timeout);
  } else if (tctx.bash_timeout > base::Duration::zero()) {
    timeout = tctx.bash_timeout;
  } else {
    timeout = std::chrono::seconds(120);
  }
  // This path has no job service, so a request for background work is an error; running it in the
  // foreground would block a caller who expected an id.
  if (args.run_in_background || args.auto_background_after > 0) {
    return base::Error::New(
        "background jobs are disabled in this configuration (tools.process.enabled); run the "
        "command in the foreground or enable them");
  }
  return timeout;
}

// Runs the command through the sandbox service and waits for it. Output is streamed while it runs
// and is also collected in `res`, from which the final text is made for success and failure alike.
base::Result<shellResult> directRun(const base::Context& ctx, const ToolContext& tctx,
                                    const sd::ToolRequest& request, const shellSpec& spec,
                                    const Args& args, const std::string& cwd,
                                    const sd::ExecutionPolicySnapshot& policy,
                                    base::Duration timeout,
                                    std::chrono::steady_clock::time_point start) {
  sd::ExecRequest req;
  req.Command = spec.executable;
  req.Args = spec.args;
  // The whole command is one argument after the shell's own, so the shell does the parsing and no
  // quoting is needed here.
  req.Args.push_back(args.command);
  req.Dir = cwd;
  // Captures ctx by copy, so the callback doesn't depend on the caller's reference. Both streams
  // share it, and live output therefore doesn't tell stdout from stderr.
  auto live = [ctx](std::string_view chunk) { sd::ReportToolOutput(ctx, chunk); };
  req.Stdout = live;
  req.Stderr = live;
  req.Timeout = timeout;
  req.Risk = sd::kRiskHigh;
  req.Effect = sd::kToolEffectUnknown;
  req.Requested = platform::sandbox::ShellRequestedPermissions(args.command);
  // Declared outside the call because it is read below even when Run returns an error.
  sd::ExecResult res;
  auto run = tctx.exec_service->Run(ctx, std::move(req), policy, res);

  std::string text = res.Stdout;
  if (!res.Stderr.empty()) {
    // Puts the marker on a line of its own: stdout `a` and stderr `b` give `a`, the marker line,
    // then `b`.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += "--- STDERR ---\n" + res.Stderr;
  }
  bool spilled = false;
  if (auto spiller = tctx.SpillStore()) {
    SpillPolicy sp;
    sp.inline_limit = kSpillInline;
    sp.preview_side_bytes = kDefaultPreviewSideBytes;
    sp.name = "bash_output.log";
    SpillResult sr = spiller->Spill(ctx, request.session_id, sp, text);
    // The text is replaced only if the spill was stored; otherwise the full text stays, so output
    // isn't lost when storing fails.
    if (sr.stored) {
      text = sr.text;
      spilled = true;
    }
  }
  // From here the outcome of Run decides. A good run returns a result with its exit code, anything
  // else becomes an error carrying the text.
  if (run) {
    shellResult r;
    r.exitCode = res.ExitCode;
    if (spilled) {
      r.text = "Command finished.\n\n" + text;
    } else {
      r.text = text.empty() ? "[Command finished with exit code 0 and empty output]" : text;
    }
    return r;
  }
  // A failed run stays a failure when its output went to an artifact: the preview is its text.
  if (isTimeout(run.error()) || callTimedOut(ctx)) {
    // Counted from the moment `run` took its start time, so directory and policy checks are
    // included. The cast drops fractions: 2.9 seconds is shown as 2.
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return base::Errorf("command timed out after {}:\n{}", base::FormatDuration(elapsed), text);
  }
  return base::Errorf("command failed ({}):\n{}", run.error(), text);
}

// The tool object itself. Its execution methods are const except for Execute, and none of them
// changes the members after construction; what varies per call is passed along as arguments.
class shellTool final : public sd::Tool, public sd::CallRiskTool, public Rebindable {
 public:
  shellTool(ToolContext tctx, shellSpec spec, FunctionMeta meta,
            std::shared_ptr<SandboxService> own_exec)
      : tctx_(std::move(tctx)),
        spec_(std::move(spec)),
        meta_(std::move(meta)),
        own_exec_(std::move(own_exec)) {
    // Reads the member, not the parameter, which has been moved from by now. The fallback applies
    // only when the context brings no exec service.
    if (!tctx_.exec_service) tctx_.exec_service = own_exec_;
  }

  sd::ToolDefinition Definition() const override {
    return fd::Definition(meta_, GenerateSchemaJSON<Args>());
  }

  // Bad arguments and failed runs come back as error results that the model can read. A failure to
  // build the call context is different: it leaves as an error of Execute itself.
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override {
    const auto start = fd::Clock::now();
    auto args = decodeArgs(request.arguments.Bytes());
    if (!args) {
      return fd::ErrorResult(request, start, "Invalid arguments JSON: " + args.error().Message());
    }
    // Derives the context for this request from the stored one; everything below uses the derived
    // copy.
    ToolContext call_tctx = ORU_TRY(fd::CallContext(ctx, tctx_, request));
    auto value = run(ctx, request, call_tctx, *args);
    if (!value) return fd::ErrorResult(request, start, "Tool error: " + value.error().Message());
    fd::Output out;
    out.text = value->ResultText();
    out.metadata = value->ResultMetadata();
    out.media_type = "text/plain";
    return fd::Finish(ctx, meta_, call_tctx, request, start, std::move(out));
  }

  // Raises the level to critical when the call asks to leave the sandbox. Otherwise, also for
  // arguments that do not decode, it returns a default RiskLevel.
  sd::RiskLevel RiskForCall(const sd::ToolCallContent& call) const override {
    auto a = decodeArgs(call.arguments.Bytes());
    return a && a->dangerouslyDisableSandbox ? sd::kRiskCritical : sd::RiskLevel{};
  }

  // Makes a new tool around another context and leaves this one as it is. Shell and metadata are
  // carried over rather than computed again, and own_exec_ goes along so that the new tool has the
  // same fallback sandbox.
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    return std::make_shared<shellTool>(tctx, spec_, meta_, own_exec_);
  }

 private:
  base::Result<shellResult> run(const base::Context& ctx, const sd::ToolRequest& request,
                                const ToolContext& tctx, const Args& args) const {
    // Decided first, since a terminal call may have an empty command, which the check below would
    // reject.
    if (!base::ascii::TrimSpace(args.terminal).empty()) {
      terminalRequest tr;
      tr.target = args.terminal;
      tr.session = request.session_id;
      tr.input = args.input;
      tr.raw = args.raw;
      tr.keys = args.keys;
      tr.wait_for = args.wait_for;
      tr.kill = args.kill;
      // For a terminal call this argument is the waiting time for wait_for, in seconds.
      tr.wait = std::chrono::seconds(args.auto_background_after);
      shellResult r;
      r.text = ORU_TRY(runTerminal(ctx, spec_, tr, args, tctx));
      return r;
    }
    if (args.command.empty()) return base::Error::New("command is required");
    const auto start = std::chrono::steady_clock::now();
    // Comes before directory, policy and run, so a refused command has no effect.
    if (ruleHit refused = destructiveCommandError(args.command); refused.hit) {
      return base::Error::New(refused.message);
    }
    // One note at most: the warning about an unbounded search takes precedence over the hint about
    // a dedicated tool.
    std::string note = unboundedSearchWarning(args.command).message;
    if (note.empty()) note = shellEquivalentHint(args.command).message;
    // Errors from this step and from the policy return directly, without the note, because the
    // command did not run.
    const std::string cwd = ORU_TRY(workingDirectory(ctx, tctx, args.cwd));
    if (!tctx.exec_service) return base::Error::New("exec service is unavailable");
    const sd::ExecutionPolicySnapshot policy = ORU_TRY(callPolicy(ctx, tctx, args));
    // With a process service every command becomes a managed job, in the foreground or not. The
    // direct path is for setups without one, and its timeout check rejects background options.
    if (tctx.processes) {
      return withNote(runManaged(ctx, cwd, tctx, request, spec_, args, policy), note);
    }
    const base::Duration timeout = ORU_TRY(syncTimeout(tctx, args));
    return withNote(directRun(ctx, tctx, request, spec_, args, cwd, policy, timeout, start), note);
  }

  ToolContext tctx_;
  shellSpec spec_;
  FunctionMeta meta_;
  // Null when the context given to NewTool had an exec service. Kept apart from tctx_ so that
  // Rebind can hand it on.
  std::shared_ptr<SandboxService> own_exec_;
};

}  // namespace

// Creates a sandbox manager only if the context has none, then fixes shell and metadata for the
// life of the tool.
std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx) {
  std::shared_ptr<SandboxService> own;
  if (!tctx.exec_service) {
    own =
        NewSandboxService(platform::sandbox::NewDefaultSandboxManager(foundation::log::Default()));
  }
  shellSpec spec = currentShell();
  // Must precede the move of `spec` below, as the description is built from it.
  FunctionMeta meta = metaFor(spec, tctx);
  return std::make_shared<shellTool>(tctx, std::move(spec), std::move(meta), std::move(own));
}

}  // namespace oru::tools::bash
